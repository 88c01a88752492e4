# Every record decoder against hostile documents, and the record tables of
# docs/protocol.md against the codec's field lists.
quorvel_test(records_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
  DEPS quorvel_base quorvel_models_config quorvel_models_agent_state quorvel_models_rest quorvel_models_package
       quorvel_models_inventory quorvel_models_system_info quorvel_models_wire quorvel_procrun_artifact quorvel_ipc_messages
       quorvel_vesk_messages quorvel_websocket_dispatch quorvel_appliance quorvel_agent_session_target)
