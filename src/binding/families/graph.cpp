/*
 * Gives Python a shared graph and a topology map by wrapping their C++ calls in small functions,
 * which two class records then bind to names, signatures and docs. Arguments arrive as C++ values;
 * a failed Result becomes an OSError that says what was being attempted. Making, opening and
 * resetting run with the interpreter let go. Calls that may wait for another thread or process get
 * an InterpreterGate, through which a long wait can release the interpreter. add_edges and
 * record_many check their whole input before they change anything, but a failure after that check
 * undoes nothing.
 */
#include "binding/families/graph.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/contexts.h"
#include "binding/families/batch.h"
#include "binding/errors.h"
#include "binding/interpreter_gate.h"
#include "binding/observe.h"

namespace qz::py {

namespace {

// ================================================================ Graph

constexpr ErrorContext kOpeningTheGraph = opening(noun::kGraph);
// A context says what was being attempted and goes in front of the printed error. Attaching has
// its own beside opening, so a failed Graph.open reads differently from a failed Graph(...).
constexpr ErrorContext kAttachingToTheGraph = attaching(noun::kGraph);
constexpr ErrorContext kAddingANode{"adding a node"};
constexpr ErrorContext kAddingAnEdge{"adding an edge"};
constexpr ErrorContext kRemovingAnEdge{"removing an edge"};

// Bad sizes and a bad path are refused before any file is touched, sizes first, so a call that is
// wrong in both ways reports the sizes. The graph is returned by value, and the constructor entry
// of the record wraps it in the Python object.
SharedGraph make_graph(FilePath path, uint64_t max_nodes, uint64_t max_edges) {
  raise_refusal(SharedGraph::refuse_sizes(max_nodes, max_edges));
  raise_refusal(SharedGraph::refuse_path(path.utf8));
  // Only C++ data may be used inside this lambda, because other Python threads can run meanwhile
  // and this one does not hold the interpreter. The error in g is looked at after the call, once
  // the interpreter is held again.
  auto g = without_interpreter([&] { return SharedGraph::create_or_attach(path.utf8, max_nodes, max_edges); });
  if (!g) throw to_os_error(kOpeningTheGraph, g.error());
  return std::move(g).value();
}

// This is bound as a static method, not as the constructor, so it has to build the Python object
// itself through new_object. The sizes do not pass through refuse_sizes here; they go straight to
// SharedGraph::open, whose error then carries the attaching context.
PyObject* open_graph(FilePath path, uint64_t max_nodes, uint64_t max_edges) {
  raise_refusal(SharedGraph::refuse_path(path.utf8));
  auto g = without_interpreter([&] { return SharedGraph::open(path.utf8, max_nodes, max_edges); });
  if (!g) throw to_os_error(kAttachingToTheGraph, g.error());
  return GraphClass::new_object(std::move(g).value());
}

// Passes no gate, so the interpreter stays held for the whole add. The number answered is what
// later calls take as node, source or target.
uint64_t graph_add_node(SharedGraph& g, uint64_t value) {
  auto n = g.add_node(value);
  if (!n) throw to_os_error(kAddingANode, n.error());
  return n.value();
}

// The whole sequence converted first; then in order, the first failure
// raising with the nodes before it added.
std::vector<uint32_t> graph_add_nodes(SharedGraph& g, U64List values) {
  std::vector<uint32_t> numbers;
  numbers.reserve(values.size());
  // A failure part way answers no numbers: with room for two more nodes and three values given,
  // two nodes are added, the third raises, and the two numbers go away with the vector. A caller
  // who must know the numbers of a partial run has to use add_node.
  for (uint64_t value : values) {
    auto n = g.add_node(value);
    if (!n) throw to_os_error(kAddingANode, n.error());
    numbers.push_back(n.value());
  }
  return numbers;
}

// Only a graph of an odd node count waits here (its adds take the writer
// lock); the interpreter is let go once the wait outlasts its spin.
Result<uint32_t, GraphError> add_one(SharedGraph& g, const EdgeTriple& edge) {
  // With lock-free adds there is no writer lock to wait for, so no gate is made and the
  // interpreter stays held.
  if (g.lock_free_adds()) return g.add_edge(edge.source, edge.target, edge.value);
  InterpreterGate gate;
  // The gate goes in by address so that the wait for the writer lock can let the interpreter go
  // from inside add_edge. retake comes before the return because the callers go on to produce
  // errors and results for Python. The Result is passed back unopened, which leaves the raising to
  // them.
  auto e = g.add_edge(edge.source, edge.target, edge.value, &gate);
  gate.retake();
  return e;
}

// Makes no node check of its own: a source or target that is not a node comes back as the error of
// add_edge.
uint64_t graph_add_edge(SharedGraph& g, uint32_t source, uint32_t target, uint64_t value) {
  auto e = add_one(g, EdgeTriple{source, target, value});
  if (!e) throw to_os_error(kAddingAnEdge, e.error());
  return e.value();
}

// Every edge is checked before any is added: one naming what is not a node
// raises as add_edge does (nodes are never removed, so a node seen stays
// one). A later refusal (no edge slot left) keeps the edges added before it.
std::vector<uint32_t> graph_add_edges(SharedGraph& g, EdgeTriples edges) {
  // The test is whether node_value finds a node, not what the node carries, so one carrying 0
  // counts as present. In a graph of nodes 0 and 1, the batch (0, 1, 7), (0, 5, 7) raises on its
  // second edge and the first is not added.
  check_batch(edges, [&](const EdgeTriple& edge) {
    if (!g.node_value(edge.source) || !g.node_value(edge.target))
      throw to_os_error(kAddingAnEdge, GraphError(GraphError::InvalidNode));
  });
  std::vector<uint32_t> numbers;
  numbers.reserve(edges.size());
  // With two edge slots left and three edges given, two are added, the third raises, and the
  // numbers of the first two are not answered. add_one makes its gate per edge, so the interpreter
  // is held again between one edge and the next.
  for (const EdgeTriple& edge : edges) {
    auto e = add_one(g, edge);
    if (!e) throw to_os_error(kAddingAnEdge, e.error());
    numbers.push_back(e.value());
  }
  return numbers;
}

// None means there is no such node, while a node carrying 0 answers 0, so Python callers should
// compare with None rather than test for truth.
std::optional<uint64_t> graph_node_value(SharedGraph& g, uint32_t node) { return g.node_value(node); }

// The optional is tested for presence and then unwrapped, so a node without edges answers 0 and a
// number that names no node answers None. graph_neighbors does not keep these two apart: it gives
// an empty list for both.
std::optional<uint64_t> graph_out_degree(SharedGraph& g, uint32_t source) {
  auto d = g.out_degree(source);
  if (!d) return std::nullopt;
  return *d;
}

// The edges are gathered into a vector before the list is made, so the list's length and contents
// come from one fixed set, whatever other threads or processes do to the graph meanwhile.
PyObject* graph_neighbors(SharedGraph& g, uint32_t source) {
  const std::vector<SharedGraph::Edge> edges = g.neighbors(source);
  Ref list = Ref::steal(made(PyList_New(static_cast<Py_ssize_t>(edges.size()))));
  for (size_t i = 0; i < edges.size(); ++i) {
    const SharedGraph::Edge& e = edges[i];
    // PyList_SET_ITEM takes over the reference to the new tuple and does not release what a slot
    // held before. That fits here because the list was made with exactly edges.size() slots and
    // they are still empty; on a list already filled it would leak.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(std::tuple(e.number, e.target, e.value)));
  }
  return list.release();
}

// Three outcomes are kept apart: an error in the Result raises, an empty optional inside it
// becomes None, and otherwise the removed edge's value is answered. An edge that carried 0
// therefore answers 0, not None.
std::optional<uint64_t> graph_remove_edge(SharedGraph& g, uint32_t source, uint32_t edge) {
  InterpreterGate gate;
  // A remove may have to wait, so it gets the gate, and the interpreter is taken back before the
  // outcome is examined, as in add_one.
  auto removed = g.remove_edge(source, edge, &gate);
  gate.retake();
  if (!removed) throw to_os_error(kRemovingAnEdge, removed.error());
  return removed.value();
}

// Neither flush lets the interpreter go.
template <bool Wait>
void graph_flush(SharedGraph& g) {
  // Wait is fixed at compile time: the record binds flush to the true form and flush_async to the
  // false one. Both report a failure under the same context.
  auto done = g.flush(Wait);
  if (!done) throw to_os_error(ctx::kFlushing, done.error());
}

// node_count does not go down, since nodes are never removed, but edge_count covers edges in use
// and drops when one is removed. It therefore does not tell which edge number comes next.
uint64_t graph_node_count(SharedGraph& g) { return g.node_count(); }
uint64_t graph_edge_count(SharedGraph& g) { return g.edge_count(); }
uint64_t graph_max_nodes(SharedGraph& g) { return g.max_nodes(); }
uint64_t graph_max_edges(SharedGraph& g) { return g.max_edges(); }

// The two counts are read one after the other, so while others are adding they may belong to
// slightly different moments.
std::string describe_graph(SharedGraph& g) {
  return "<quenzal.Graph " + std::to_string(g.node_count()) + " nodes, " + std::to_string(g.edge_count()) +
         " edges>";
}

// ================================================================ TopologyMap

constexpr ErrorContext kOpeningTheTopology = opening(noun::kTopologyMap);
constexpr ErrorContext kAttachingToTheTopology = attaching(noun::kTopologyMap);
constexpr ErrorContext kResettingTheTopology = resetting(noun::kTopologyMap);
constexpr ErrorContext kRecordingASend{"recording a send"};

// None takes the map's default and a given number passes through as it is: threshold(5) is 5, and
// threshold(0) is 0 because value_or looks at presence alone. make_topology and reset_topology
// share this, so both fill in a missing threshold alike.
uint32_t threshold(std::optional<uint32_t> given) { return given.value_or(TopologyMap::kDefaultThreshold); }

// The participant count is checked before the file is touched. The thresholds take effect when
// this call makes the file; when it attaches to an existing one, those written at its making stay.
TopologyMap make_topology(FilePath path, uint64_t participants, std::optional<uint32_t> fan_out_threshold,
                          std::optional<uint32_t> fan_in_threshold) {
  raise_refusal(TopologyMap::refuse_participants(participants));
  auto t = without_interpreter([&] {
    return TopologyMap::create_or_attach(path.utf8, participants, threshold(fan_out_threshold),
                                         threshold(fan_in_threshold));
  });
  if (!t) throw to_os_error(kOpeningTheTopology, t.error());
  return std::move(t).value();
}

// Takes no thresholds, because the file already holds them. The participant count goes to
// TopologyMap::open without refuse_participants, and a refusal there comes out as an OSError with
// the attaching context.
PyObject* open_topology(FilePath path, uint64_t participants) {
  auto t = without_interpreter([&] { return TopologyMap::open(path.utf8, participants); });
  if (!t) throw to_os_error(kAttachingToTheTopology, t.error());
  return TopologyMapClass::new_object(std::move(t).value());
}

// Checks the count as the constructor does, since the file is remade at this size. The reset may
// block until sends under way are done, so it runs with the interpreter let go and other Python
// threads keep running during that wait.
PyObject* reset_topology(FilePath path, uint64_t participants, std::optional<uint32_t> fan_out_threshold,
                         std::optional<uint32_t> fan_in_threshold) {
  raise_refusal(TopologyMap::refuse_participants(participants));
  auto t = without_interpreter([&] {
    return TopologyMap::reset(path.utf8, participants, threshold(fan_out_threshold), threshold(fan_in_threshold));
  });
  if (!t) throw to_os_error(kResettingTheTopology, t.error());
  return TopologyMapClass::new_object(std::move(t).value());
}

// A send waits for a reset under way, with the interpreter let go once the
// wait is long.
uint64_t topology_record_send(TopologyMap& t, uint32_t sender, uint32_t receiver) {
  // No range test is made here, unlike in topology_record_many: a participant out of range comes
  // back as an error from record_send.
  InterpreterGate gate;
  auto count = t.record_send(sender, receiver, &gate);
  if (!count) throw to_os_error(kRecordingASend, count.error());
  return count.value();
}

// Every pair converted and checked first: one naming a participant past the
// map's raises as record_send does, with nothing counted.
uint64_t topology_record_many(TopologyMap& t, U32Pairs sends) {
  // Participants are numbered from 0, so the count itself is the first number out of range: in a
  // map of 4, (3, 0) passes and (4, 0) raises. Because the whole list is tested before record_many
  // runs, a bad pair at the very end still leaves the counts untouched.
  check_batch(sends, [&](const auto& send) {
    if (send.first >= t.participants() || send.second >= t.participants())
      throw to_os_error(kRecordingASend, TopologyMapError(TopologyMapError::NodeIndexOutOfBounds));
  });
  InterpreterGate gate;
  // The batch goes down in one call with one gate, not pair by pair as the edges of
  // graph_add_edges do. The answer is the length of the input, so repeated pairs count once for
  // each time they appear.
  auto done = t.record_many(sends.data(), sends.size(), &gate);
  if (!done) throw to_os_error(kRecordingASend, done.error());
  return sends.size();
}

// A sender that has sent nothing and one out of range both answer 0, so this cannot be used to
// test whether a participant number is valid. The same holds for topology_fan_in.
uint64_t topology_fan_out(TopologyMap& t, uint32_t sender) { return t.fan_out(sender); }
uint64_t topology_fan_in(TopologyMap& t, uint32_t receiver) { return t.fan_in(receiver); }
// The second number tells whether anyone has sent: (0, 0) means no sends, while (0, 2) means
// participant 0 reaches two receivers.
std::pair<uint64_t, uint64_t> topology_busiest_sender(TopologyMap& t) { return t.busiest_sender(); }
std::pair<uint64_t, uint64_t> topology_busiest_receiver(TopologyMap& t) { return t.busiest_receiver(); }
// Three wrappers answer a shape name and differ in effect: this one works the shape out from the
// counts, topology_publish also writes it down and steps the epoch, and topology_published reads
// back what was last written.
std::string topology_recommend(TopologyMap& t) { return std::string(shape_name(t.recommend())); }
std::string topology_publish(TopologyMap& t) { return std::string(shape_name(t.publish_recommendation())); }
std::string topology_published(TopologyMap& t) { return std::string(shape_name(t.published())); }
// A reader following publications should read the epoch first and the shape and root after it;
// they are then from that publication or a later one. Read the other way round, an old shape could
// be paired with a new epoch.
uint64_t topology_epoch(TopologyMap& t) { return t.epoch(); }
uint64_t topology_root(TopologyMap& t) { return t.root(); }
uint64_t topology_total_sends(TopologyMap& t) { return t.total_sends(); }
uint64_t topology_participants(TopologyMap& t) { return t.participants(); }

// The shape shown is worked out from the counts at the time of the call, so it may differ from the
// published one, and printing a map publishes nothing.
std::string describe_topology(TopologyMap& t) {
  const uint64_t n = t.participants();
  const uint64_t total = t.total_sends();
  return "<quenzal.TopologyMap " + std::to_string(n) + " participants, " + std::to_string(total) + " sends, looks " +
         std::string(shape_name(t.recommend())) + ">";
}

}  // namespace

// ---------------------------------------------------------------- tables

ClassRecord GraphClass::record = GraphClass::declare({
    .constructor = constructor<GraphClass,
        "Graph(path, max_nodes, max_edges)\n--\n\n"
        "A directed graph whose numbered nodes and edges live in two files that\n"
        "every process naming `path` maps (path + \".nodes.bin\", path + \".edges.bin\").\n"
        "Each node and each edge carries one unsigned 64-bit integer, enough to point\n"
        "at a record kept elsewhere; the number an add answers is how every later\n"
        "call names that node or edge. Nodes are never removed; a removed edge's\n"
        "number is the next one handed out.\n\n"
        "Adds and removes on the same node may run at once from any thread or\n"
        "process: no edge is lost, doubled or left in no list. Reads take no lock\n"
        "and may see a list in the middle of a change. Makes the files if no process\n"
        "has, else attaches to them.",
        &make_graph>(),
    .methods = {
        static_method<GraphClass, "open(path, max_nodes, max_edges)\n--\n\n"
            "Attaches to a graph another holder made, with the sizes it was made with;\n"
            "never creates it.", &open_graph>(),
        method<GraphClass, "add_node($self, value)\n--\n\n"
            "Adds a node carrying `value` and answers its number.", &graph_add_node>(),
        method<GraphClass, "add_nodes($self, values)\n--\n\n"
            "add_node for each value, in order; answers the numbers. The first failure\n"
            "raises, and the nodes added before it stay.", &graph_add_nodes>(),
        method<GraphClass, "add_edge($self, source, target, value)\n--\n\n"
            "Adds an edge from `source` to `target` carrying `value`, newest in the\n"
            "source's list, and answers its number.", &graph_add_edge>(),
        method<GraphClass, "add_edges($self, edges)\n--\n\n"
            "add_edge for each (source, target, value) tuple, in order; answers the\n"
            "numbers. Every tuple is checked first: one naming no node raises before\n"
            "any is added. A later failure (no edge slot left) raises, and the edges\n"
            "added before it stay.", &graph_add_edges>(),
        method<GraphClass, "node_value($self, node)\n--\n\n"
            "The node's value, or None when there is no such node.", &graph_node_value>(),
        method<GraphClass, "neighbors($self, source)\n--\n\n"
            "The edges leaving `source` as (edge, target, value) tuples, newest first;\n"
            "empty when there is no such node.", &graph_neighbors>(),
        method<GraphClass, "out_degree($self, source)\n--\n\n"
            "The number of edges leaving the node, or None when there is no such node.",
            &graph_out_degree>(),
        method<GraphClass, "remove_edge($self, source, edge)\n--\n\n"
            "Takes edge `edge` out of `source`'s list and answers its value, or None\n"
            "when that node has no such edge.", &graph_remove_edge>(),
        method<GraphClass, "flush($self)\n--\n\n"
            "Writes both mappings back to their files and waits; other processes see\n"
            "every change without it.", &graph_flush<true>>(),
        method<GraphClass, "flush_async($self)\n--\n\n"
            "Starts writing both mappings back and answers at once.", &graph_flush<false>>(),
        observe_method<GraphClass>(),
        enter<GraphClass>(),
        exit_false<GraphClass>(),
    },
    .attributes = {
        getter<GraphClass, "node_count", &graph_node_count>("The nodes handed out."),
        getter<GraphClass, "edge_count", &graph_edge_count>("The edges in use."),
        getter<GraphClass, "max_nodes", &graph_max_nodes>("The most nodes the graph holds."),
        getter<GraphClass, "max_edges", &graph_max_edges>("The most edges the graph holds at once."),
    },
    .slots = {
        repr<GraphClass, &describe_graph>(),
    },
});

// The quoted text of a method entry gives both its Python name and its signature, so
// topology_published is reached as published_recommendation, whatever the C++ function is called.
// The two dashes and the blank line after the signature are the CPython mark that separates it
// from the docstring, and must stay in that form. The parts of the record are named initializers,
// which C++ requires in the order the members are declared.
ClassRecord TopologyMapClass::record = TopologyMapClass::declare({
    .constructor = constructor<TopologyMapClass,
        "TopologyMap(path, participants, fan_out_threshold=None, fan_in_threshold=None)\n--\n\n"
        "Counts who sends to whom among `participants` numbered participants, in\n"
        "one file every process naming `path` maps, so the shape of the traffic is\n"
        "read off the counts: \"point_to_point\", \"broadcast_tree\" (one reaches many)\n"
        "or \"all_to_all_mesh\" (many reach many). A participant reaching at least\n"
        "`fan_out_threshold` receivers (3 when None) makes it more than point to point;\n"
        "one reached from at least `fan_in_threshold` senders (3 when None) makes it a\n"
        "mesh. A recommendation can be published for every process, with an epoch.\n\n"
        "Makes the file if no process has (the thresholds are written then), else\n"
        "attaches to it.",
        &make_topology>(),
    .methods = {
        static_method<TopologyMapClass, "open(path, participants)\n--\n\n"
            "Attaches to a topology another holder made, with its participant count;\n"
            "never creates it.", &open_topology>(),
        static_method<TopologyMapClass,
            "reset(path, participants, fan_out_threshold=None, fan_in_threshold=None)\n--\n\n"
            "Empties the counts and remakes the file at `path` in place at this size,\n"
            "throwing away what every holder has recorded, and answers a topology on\n"
            "it. A holder that opened it at another participant count can no longer\n"
            "record sends. A reset first waits for the sends under way (taking back\n"
            "those of processes that are gone), and sends that come meanwhile wait for\n"
            "it; it raises OSError IoError(TimedOut), the file left at its count, when a\n"
            "live one stays past the wait bound. The file never gets shorter. One reset\n"
            "runs at a time; one killed part way is finished by the next opener, send\n"
            "or reset that meets it. A file at `path` that is not a topology (another\n"
            "structure's, or none's) is refused (LayoutMismatch) and left as it is.",
            &reset_topology>(),
        method<TopologyMapClass, "record_send($self, sender, receiver)\n--\n\n"
            "Counts one send from `sender` to `receiver` and answers that pair's count.\n"
            "Waits for a reset under way (IoError(TimedOut) past the wait bound).",
            &topology_record_send>(),
        method<TopologyMapClass, "record_many($self, sends)\n--\n\n"
            "record_send for each (sender, receiver) tuple, in order; answers how many\n"
            "were recorded. Every tuple is checked first: a pair out of range raises\n"
            "before any is counted.", &topology_record_many>(),
        method<TopologyMapClass, "fan_out($self, sender)\n--\n\n"
            "How many different receivers `sender` has sent to; 0 out of range.",
            &topology_fan_out>(),
        method<TopologyMapClass, "fan_in($self, receiver)\n--\n\n"
            "How many different senders have sent to `receiver`; 0 out of range.",
            &topology_fan_in>(),
        method<TopologyMapClass, "recommend($self)\n--\n\n"
            "The name of the shape the counts suggest now; nothing is published.",
            &topology_recommend>(),
        method<TopologyMapClass, "publish_recommendation($self)\n--\n\n"
            "Works the shape out, writes it down for every process (stepping the epoch)\n"
            "and answers its name.", &topology_publish>(),
        method<TopologyMapClass, "published_recommendation($self)\n--\n\n"
            "The name of the shape last published, which may differ from what the\n"
            "counts suggest now.", &topology_published>(),
        observe_method<TopologyMapClass>(),
        enter<TopologyMapClass>(),
        exit_false<TopologyMapClass>(),
    },
    .attributes = {
        getter<TopologyMapClass, "busiest_sender", &topology_busiest_sender>(
            "(participant, fan-out) of the sender reaching the most receivers, the lowest\n"
            "number among equals; (0, 0) when no one has sent."),
        getter<TopologyMapClass, "busiest_receiver", &topology_busiest_receiver>(
            "(participant, fan-in) of the receiver reached from the most senders."),
        getter<TopologyMapClass, "recommendation_epoch", &topology_epoch>(
            "Steps each time a recommendation is published, so a reader can tell a new\n"
            "one from one it already acted on. A reader that sees an epoch sees that\n"
            "publication's shape and root or a later one's."),
        getter<TopologyMapClass, "broadcast_root", &topology_root>(
            "The participant at the center of the last published broadcast tree."),
        getter<TopologyMapClass, "total_sends", &topology_total_sends>("Every send recorded so far."),
        getter<TopologyMapClass, "participants", &topology_participants>("The number of participants."),
    },
    .slots = {
        repr<TopologyMapClass, &describe_topology>(),
    },
});

}  // namespace qz::py
