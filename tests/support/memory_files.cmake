# The directory in memory that the fuzz targets run in, and that its own
# test compares with the disk: included by fuzz/ and tests/, built once.
if(NOT TARGET memory_files)
  add_library(memory_files STATIC ${CMAKE_CURRENT_LIST_DIR}/memory_files.cpp)
  target_include_directories(memory_files PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(memory_files PUBLIC shared_core)
endif()
