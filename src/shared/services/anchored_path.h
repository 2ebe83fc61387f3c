// A structure's path resolved once, when the structure is made, and the
// checks that a name still names the very file a structure holds.
//
// A structure that makes, opens, links or removes names after it was made
// (a lane for a new producer, a backing a resize or a move builds, a FIFO an
// attach makes, the files its last holder removes) spells every one of them
// through its anchored path: the folder the path it was given named then,
// kept open on a descriptor, and the path's final part, which is looked up
// in that folder by its descriptor name ("/proc/self/fd/N/" and the final
// part: the kernel goes from the descriptor to the folder it stands for,
// whatever the folder is named now). So no later chdir, rename of the
// folder (a new folder made at its old name), or switch of a symbolic link
// on the way turns a later call on another structure's names: every call
// acts in the folder the structure was made in, as a copy of the folder
// never takes its place. The final part itself is never resolved here: a
// link there is the structure's own name, refused or used as it always was.
//
// One descriptor per folder and process: every structure anchored in one
// folder (told by its device and inode) shares it, and it is closed with the
// last of them. A structure built inside another (a ring inside a queue, a
// capacity ring's backings) resolves the path it is given again and shares
// its owner's descriptor. A forked child inherits the descriptor with its
// copies, and there it stands for the same folder.
//
// A path whose folder cannot be opened (it is missing, or is no folder, or
// may not be searched) is kept as it was given: the construction then meets
// the same refusal it always met, in its own words. Where /proc cannot name
// descriptors, the folder is resolved to its absolute path instead: a chdir
// is then followed, a rename of the folder or a switched link is not.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_locks.h"

namespace qz {

class AnchoredPath {
 public:
  // Nothing anchored: an empty path.
  AnchoredPath() = default;

  // The folder `path` names now, kept, and the final part in it: the last
  // name, with the separators and "/." that follow it (so a name made from
  // the path by a suffix, or by a region file's rules, which read "x/" as
  // "x", names what it named). A path with no name (the root, ".", "..") is
  // kept as it was given: its kind refuses it, or uses it, as it always did.
  static AnchoredPath resolve(std::string_view path);

  // The path every name is made from: `path + suffix` names in the folder
  // kept exactly what the path given, plus the suffix, named when the
  // structure was made.
  const std::string& path() const noexcept { return path_; }
  // The path with `suffix` after its final part.
  std::string with(std::string_view suffix) const { return path_ + std::string(suffix); }
  // Whether the folder is kept (false: the path as given).
  bool kept() const noexcept { return folder_ != nullptr; }
  // The path as it was given.
  const std::string& given() const noexcept { return given_; }

  struct Folder;

 private:
  std::shared_ptr<const Folder> folder_;
  std::string path_;
  std::string given_;
};

// `path` without the separators and "/." after its last name: "x/", "x/."
// and "x//." name x, as a region file's name is read; the root stays "/".
std::string_view without_trailing_separators(std::string_view path) noexcept;

// A name for messages: one spelt through a kept folder's descriptor name
// with the folder's present path in its place (any other name as it is).
std::string readable_name(std::string_view name);

// ---------------------------------------------------------------- the very file

// Whether `path` names the file `file` is (device and inode; the name
// itself, never a link's target). A name that cannot be looked at names
// nothing.
bool names_file(const std::string& path, const platform::FileIdentity& file) noexcept;
// Whether `path` names the file open at `fd`.
bool names_open_file(const std::string& path, int fd) noexcept;

// A name and the file a structure holds open there.
struct HeldName {
  std::string path;
  platform::FileIdentity identity;
};

// The name `path` with the file open at `fd`, when that can be looked at.
std::optional<HeldName> held_name(std::string path, int fd);

// What a removal of a name that must be a given file did.
struct NameRemoval {
  enum Outcome : uint8_t {
    Removed,  // the name named the file, and is gone
    Absent,   // nothing is at the name
    Other,    // something else is at the name: left as it is
    Failed    // the look or the unlink failed (`error`)
  };
  Outcome outcome = Absent;
  int error = 0;
};

// Removes the name `path` only while it names `file`, looked at just before
// the unlink: a file put at the name since (another structure's, one of the
// user's) stays.
NameRemoval remove_if_file(const std::string& path, const platform::FileIdentity& file) noexcept;
// The same for the file open at `fd`; a descriptor that cannot be looked at
// removes nothing.
NameRemoval remove_if_open_file(const std::string& path, int fd) noexcept;

}  // namespace qz
