# Records shared with the appliance and the components over the WebSocket and
# the pipe: component actions, subscriptions and heartbeats, monitoring
# settings and commands, service topology; and SanitizeErrorText, which
# prepares error texts for the appliance (a target of its own: it needs the
# logger's secret list and RE2).
quorvel_library(models_wire
  SOURCES component_action.cpp subscription.cpp monitoring.cpp topology.cpp
  DEPS quorvel_base quorvel_models_codec)

quorvel_library(models_sanitize
  SOURCES sanitize.cpp
  DEPS quorvel_base
  PRIVATE_DEPS quorvel_config_redact quorvel_logger PkgConfig::RE2)

quorvel_test(models_wire_test
  SOURCES wire_test.cpp sanitize_test.cpp
  DEPS quorvel_models_wire quorvel_models_sanitize quorvel_logger)
