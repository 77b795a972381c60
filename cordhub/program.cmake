# The manager's operation layer with its built-in API document, its service object and program.
set(hub_doc_src)
cord_embed_file(hub_doc_src ${CMAKE_SOURCE_DIR}/api/cordhub.json kHubSwaggerSpec)
add_library(cordhub_api STATIC api/server.cpp ${hub_doc_src})
target_link_libraries(cordhub_api PUBLIC cordhub_records cord_http)

add_library(cordhub_service STATIC server_impl.cpp)
target_link_libraries(cordhub_service PUBLIC cordhub_api cordhub_registry cordhub_prometheus cordhub_grafana
                                             cordhub_caddy cordhost_client cord_base)

add_executable(cordhub main.cpp)
target_link_libraries(cordhub PRIVATE cordhub_service)
set_target_properties(cordhub PROPERTIES ENABLE_EXPORTS ON)
cord_stage_frontend()
add_dependencies(cordhub cord_stage)

cord_test(cordhub_api_test SOURCES api/records_test.cpp LIBS cordhub_api)

# build/bin laid out like an installed cell: the outside programs beside the manager.
set(cell_links
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin/prometheus ${CMAKE_BINARY_DIR}/bin/caddy
          ${CMAKE_BINARY_DIR}/bin/grafana/bin
  COMMAND ${CMAKE_COMMAND} -E create_symlink /usr/bin/prometheus ${CMAKE_BINARY_DIR}/bin/prometheus/prometheus
  COMMAND ${CMAKE_COMMAND} -E create_symlink /usr/bin/caddy ${CMAKE_BINARY_DIR}/bin/caddy/caddy)
if(TARGET grafana)
  list(APPEND cell_links COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:grafana>
                                 ${CMAKE_BINARY_DIR}/bin/grafana/bin/grafana)
endif()
add_custom_target(cord_stage_cell ALL ${cell_links} COMMENT "Linking the monitoring programs beside cordhub")
if(TARGET grafana)
  add_dependencies(cord_stage_cell grafana)
endif()
add_dependencies(cordhub cord_stage_cell)
