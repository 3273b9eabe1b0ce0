# Install step: registers the loader with gdk-pixbuf and the MIME type with the
# shared MIME database, where that is what the user asked for. A staged install
# (DESTDIR, as packages are built) leaves it to the package's own triggers.
if(NOT RVK_PIXBUF_UPDATE_CACHES)
  return()
endif()
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "Staged install: after unpacking run gdk-pixbuf-query-loaders --update-cache "
                 "and update-mime-database <prefix>/share/mime")
  return()
endif()

if(IS_ABSOLUTE "${RVK_PIXBUF_MODULEDIR}")
  set(moduledir "${RVK_PIXBUF_MODULEDIR}")
else()
  set(moduledir "${CMAKE_INSTALL_PREFIX}/${RVK_PIXBUF_MODULEDIR}")
endif()
file(REAL_PATH "${moduledir}" moduledir)
file(REAL_PATH "${RVK_PIXBUF_SYSTEM_MODULEDIR}" system_moduledir)
if(moduledir STREQUAL system_moduledir)
  # Rewrites the cache from every module in the folder, as the system's own triggers do.
  execute_process(COMMAND "${RVK_PIXBUF_QUERY_LOADERS}" --update-cache RESULT_VARIABLE status)
  if(status EQUAL 0)
    message(STATUS "Registered the image loader: ${RVK_PIXBUF_QUERY_LOADERS} --update-cache")
  else()
    message(WARNING "Could not update gdk-pixbuf's loader cache; run ${RVK_PIXBUF_QUERY_LOADERS} --update-cache "
                    "as a user who may write it")
  endif()
else()
  # gdk-pixbuf reads one cache; a module outside its folder needs a cache of its own.
  message(STATUS "The image loader went to ${moduledir}, which gdk-pixbuf does not search "
                 "(its folder is ${system_moduledir}); install with -DRVK_PIXBUF_MODULEDIR=${system_moduledir} "
                 "or point GDK_PIXBUF_MODULE_FILE at a cache made by ${RVK_PIXBUF_QUERY_LOADERS}")
endif()

find_program(update_mime_database update-mime-database)
if(IS_ABSOLUTE "${RVK_PIXBUF_MIME_DIR}")
  set(mime_dir "${RVK_PIXBUF_MIME_DIR}")
else()
  set(mime_dir "${CMAKE_INSTALL_PREFIX}/${RVK_PIXBUF_MIME_DIR}")
endif()
if(update_mime_database)
  # Quiet unless it fails: it warns about any folder outside XDG_DATA_DIRS, a scratch prefix too.
  execute_process(COMMAND "${update_mime_database}" "${mime_dir}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(status EQUAL 0)
    message(STATUS "Registered the MIME type image/x-rvk: update-mime-database ${mime_dir}")
  else()
    message(WARNING "Could not update the MIME database (${output}); run update-mime-database ${mime_dir}")
  endif()
else()
  message(STATUS "update-mime-database not found: run it on ${mime_dir} once shared-mime-info is installed")
endif()
