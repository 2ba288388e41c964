# The kernel's sources, common to every port.
set(RTOS_KERNEL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/scheduler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tasks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmsis_os.cpp
  ${CMAKE_CURRENT_LIST_DIR}/heap.cpp)
