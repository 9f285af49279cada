# vestrano_delay_load(TARGET <dll base names...>)
#
# Windows builds with mingw-w64: the named system DLLs (crypt32, bcrypt, ...)
# are loaded on their first call instead of at start, when the program has
# already limited where DLLs are looked up (sys::LimitLibrarySearch). Those
# DLLs are not KnownDLLs, so a load at start would look in the program's own
# folder first, where anyone who can write there could plant one.
#
# GNU ld has no /DELAYLOAD: for each name a delay-import library is made with
# dlltool from the functions of mingw-w64's own import library, under the same
# file name (lib<name>.a) in a folder that the target's link searches before
# the toolchain's. Every -l<name> of the link, also those that the imported
# targets of OpenSSL, curl and DCMTK bring, then takes the delayed one. The
# helper that loads them (__delayLoadHelper2) comes with mingw-w64's runtime.
function(vestrano_delay_load target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/delayload)
  file(MAKE_DIRECTORY ${dir})
  foreach(name ${ARGN})
    find_library(VESTRANO_IMPLIB_${name} NAMES ${name} REQUIRED NO_CACHE)
    set(implib ${VESTRANO_IMPLIB_${name}})
    execute_process(COMMAND ${CMAKE_DLLTOOL} --identify ${implib}
                    OUTPUT_VARIABLE dll OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR dll STREQUAL "")
      message(FATAL_ERROR "delay-load: no DLL name in ${implib}")
    endif()
    execute_process(COMMAND ${CMAKE_NM} ${implib} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "delay-load: cannot list ${implib}")
    endif()
    # A function has a thunk (T name) beside its import slot (I __imp_name);
    # data has the slot only and cannot be delay-loaded. On i686 the names
    # carry the C underscore and the stdcall @n.
    string(REGEX MATCHALL "[^\n]* T [^\n]+" thunks "${symbols}")
    string(REGEX MATCHALL "[^\n]* I __imp_[^\n]+" slots "${symbols}")
    list(TRANSFORM thunks REPLACE "^.* T " "")
    list(TRANSFORM slots REPLACE "^.* I __imp_" "")
    set(exports "")
    foreach(s ${slots})
      if(s IN_LIST thunks)
        if(CMAKE_SIZEOF_VOID_P EQUAL 4)
          string(REGEX REPLACE "^_" "" s "${s}")
        endif()
        string(APPEND exports "${s}\n")
      endif()
    endforeach()
    if(exports STREQUAL "")
      message(FATAL_ERROR "delay-load: no functions found in ${implib}")
    endif()
    file(WRITE ${dir}/${name}.def "LIBRARY \"${dll}\"\nEXPORTS\n${exports}")
    set(kill_at "")
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      set(kill_at --kill-at)  # the DLL exports the names without @n
    endif()
    execute_process(COMMAND ${CMAKE_DLLTOOL} ${kill_at} --input-def ${dir}/${name}.def
                            --dllname ${dll} --output-delaylib ${dir}/lib${name}.a
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "delay-load: dlltool failed for ${dll}: ${err}")
    endif()
  endforeach()
  target_link_directories(${target} BEFORE PRIVATE ${dir})
endfunction()
