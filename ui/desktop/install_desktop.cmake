# Installs the desktop integration, run by cmake --install and by cpack with
# the prefix of that install. The desktop entry's Exec and the polkit
# action's exec.path both name the installed launcher, and the launcher the
# installed program, as paths of the running system (without DESTDIR).

function(pelmo_full_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

pelmo_full_path(bindir "${PELMO_BINDIR}")
pelmo_full_path(libexecdir "${PELMO_LIBEXECDIR}")
pelmo_full_path(datadir "${PELMO_DATADIR}")
pelmo_full_path(mandir "${PELMO_MANDIR}")
set(PELMO_INSTALLED_PROGRAM "${bindir}/pelmo")
set(PELMO_LIBEXEC_LAUNCHER "${libexecdir}/pelmo/pelmo-launcher")
set(PELMO_INSTALLED_LAUNCHER "${PELMO_LIBEXEC_LAUNCHER}")
set(PELMO_POLICY_FILE "${PELMO_POLKIT_ACTIONS_DIR}/org.pelmo.pelmo.policy")

# The texts are written outside the build tree, which may belong to another
# user than the one installing.
set(src "${PELMO_DESKTOP_SOURCE_DIR}")
set(tmp "$ENV{TMPDIR}")
if(NOT tmp)
  set(tmp /tmp)
endif()
string(RANDOM LENGTH 12 tag)
set(work "${tmp}/pelmo-install-${tag}")
file(MAKE_DIRECTORY "${work}")
foreach(name pelmo-launcher pelmo.desktop org.pelmo.pelmo.policy org.pelmo.pelmo.metainfo.xml
             pelmo.1)
  configure_file("${src}/${name}.in" "${work}/${name}" @ONLY)
endforeach()
# Compressed as Debian keeps them: best compression, no name or time stamp.
foreach(name pelmo.1 changelog)
  if(EXISTS "${work}/${name}")
    set(plain "${work}/${name}")
  else()
    set(plain "${src}/${name}")
  endif()
  execute_process(COMMAND gzip -9n -c "${plain}" OUTPUT_FILE "${work}/${name}.gz"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${plain}")
  endif()
endforeach()

file(INSTALL DESTINATION "${libexecdir}/pelmo" TYPE PROGRAM FILES "${work}/pelmo-launcher")
file(INSTALL DESTINATION "${datadir}/applications" TYPE FILE FILES "${work}/pelmo.desktop")
file(INSTALL DESTINATION "${PELMO_POLKIT_ACTIONS_DIR}" TYPE FILE
     FILES "${work}/org.pelmo.pelmo.policy")
file(INSTALL DESTINATION "${datadir}/metainfo" TYPE FILE
     FILES "${work}/org.pelmo.pelmo.metainfo.xml")
file(INSTALL DESTINATION "${datadir}/icons/hicolor/scalable/apps" TYPE FILE
     FILES "${PELMO_ICON_SOURCE}")
file(INSTALL DESTINATION "${mandir}/man1" TYPE FILE FILES "${work}/pelmo.1.gz")
file(INSTALL DESTINATION "${datadir}/doc/pelmo" TYPE FILE
     FILES "${src}/copyright" "${work}/changelog.gz")
file(REMOVE_RECURSE "${work}")
