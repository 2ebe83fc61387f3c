# The Python extension module _quenzal, and (for the tests only) _quenzal_probe.
#
# Included by the top-level CMakeLists when QZ_BUILD_MODULE is ON. The binding
# framework (frame, conversions, errors, classes) is a static library of its
# own, so the test-only probe module can be built from the same code; the
# module adds its start-up and one file per family of classes.

find_package(Python 3.14 REQUIRED COMPONENTS Interpreter Development.Module)

add_library(qz_binding STATIC
  src/binding/class.cpp
  src/binding/convert.cpp
  src/binding/errors.cpp
  src/binding/frame.cpp
  src/binding/signature.cpp)
target_include_directories(qz_binding PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(qz_binding PUBLIC Python::Module qz_errors qz_region qz_platform Threads::Threads)
set_target_properties(qz_binding PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

get_property(QZ_MODULE_LIBS GLOBAL PROPERTY QZ_NATIVE_LIBS)

# The init function is the only symbol a module exports. Written only when
# its text changes: the modules are linked again whenever it is newer.
set(QZ_MODULE_EXPORTS ${CMAKE_CURRENT_BINARY_DIR}/quenzal-module.exports)
file(CONFIGURE OUTPUT ${QZ_MODULE_EXPORTS} CONTENT "{ global: PyInit_*; local: *; };\n")

# Builds one extension module from the binding framework and every native
# library; only its init function is exported.
function(qz_python_module name)
  Python_add_library(${name} MODULE WITH_SOABI ${ARGN})
  target_link_libraries(${name} PRIVATE qz_binding ${QZ_MODULE_LIBS})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE "LINKER:--exclude-libs,ALL"
    "LINKER:--version-script=${QZ_MODULE_EXPORTS}")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${QZ_MODULE_EXPORTS})
endfunction()

file(GLOB QZ_BINDING_FAMILIES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/binding/families/*.cpp)
qz_python_module(_quenzal src/binding/module.cpp src/binding/policies.cpp ${QZ_BINDING_FAMILIES})
install(TARGETS _quenzal LIBRARY DESTINATION .)

# Conversions and frame paths that no class uses yet, reachable from pytest.
# Never installed.
option(QZ_BUILD_PROBE "Build the test-only module _quenzal_probe" OFF)
if(QZ_BUILD_PROBE)
  file(GLOB QZ_PROBE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/probe/*.cpp)
  qz_python_module(_quenzal_probe ${QZ_PROBE_SOURCES})
endif()

# The module's type stubs (scripts/gen_stubs.py writes them), installed as the
# stub-only package _quenzal-stubs beside it: a type checker finds the types of
# a single-module extension there, with nothing to configure.
install(FILES ${PROJECT_SOURCE_DIR}/python/_quenzal.pyi DESTINATION _quenzal-stubs RENAME __init__.pyi)
