# kavri_component(<name> SOURCES ... [DEPS <component>...] [LIBS <external>...])
# Creates the static library kavri_<name>. DEPS name lower components only, each
# defined before this one.
#
# Layering is enforced by the include path: a component compiles against a view
# of src/ (build/layers/<name>) that holds only itself and the components below
# it, so an include of a higher layer does not build. Its dependencies are
# linked without their include paths; only code outside the components (tests,
# stand-ins, benchmarks) sees the whole of src/.
function(kavri_component name)
  cmake_parse_arguments(C "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(kavri_${name} STATIC ${C_SOURCES})
  target_compile_definitions(kavri_${name} PRIVATE KAVRI_BUILDING_LIBRARY)

  set(visible ${name})
  foreach(dep IN LISTS C_DEPS)
    if(NOT TARGET kavri_${dep})
      message(FATAL_ERROR "component ${name}: ${dep} is not a lower component defined before it")
    endif()
    get_property(below GLOBAL PROPERTY KAVRI_VISIBLE_${dep})
    list(APPEND visible ${below})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set_property(GLOBAL PROPERTY KAVRI_VISIBLE_${name} ${visible})
  set(view ${CMAKE_BINARY_DIR}/layers/${name})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(component IN LISTS visible)
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${component} ${view}/${component} SYMBOLIC)
  endforeach()
  target_include_directories(kavri_${name} PRIVATE ${view})
  target_include_directories(kavri_${name} INTERFACE $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/src>)

  target_link_libraries(kavri_${name} PUBLIC kavri_deps ${C_LIBS})
  foreach(dep IN LISTS C_DEPS)
    target_link_libraries(kavri_${name} PUBLIC $<LINK_ONLY:kavri_${dep}>)
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KAVRI_COMPONENT_LIBS kavri_${name})
endfunction()
