# Path sensors (timing, periodicity, capacity, forecast, loss runs and
# causes, round-trip shape, route changes): plain in-process states the
# link's receivers embed and the Python sensor classes own. Beside them the
# quality-of-service policy, which shares the rings' option names.

qz_library(qz_sensors
  SOURCES
    src/shared/sensors/timing.cpp
    src/shared/sensors/periodicity.cpp
    src/shared/sensors/capacity.cpp
    src/shared/sensors/loss.cpp
)

qz_library(qz_qos SOURCES src/shared/qos/qos_policy.cpp DEPS qz_ring)

qz_native_test(test_sensors SOURCES tests/native/test_sensors.cpp DEPS qz_sensors)
qz_native_test(test_qos_policy SOURCES tests/native/test_qos_policy.cpp DEPS qz_qos)
