# The firmware image stored in the programs as resource ("FW_FILE", 143).
#
# fw_add_stored_image() defines
#   fw_image_tool          build-machine tool: makes the sample image, embeds an
#                          image (Linux; a Windows program holds it as a resource)
#   fw_sample_image        target that writes the sample image file
#   fw_stored_image        INTERFACE library: link it (directly or through
#                          another library) to give a program the resource
# and sets, in the caller's parent scope and as global properties,
#   FW_SAMPLE_IMAGE_FILE   the generated sample image (always built)
#   FW_STORED_IMAGE_FILE   the image the programs store: FW_FIRMWARE_IMAGE
#                          when set, otherwise the sample
# and the global property FW_STORED_IMAGE_IS_SAMPLE (TRUE or FALSE), which
# the install rules check: a build that stores the sample installs only when
# configured with FW_INSTALL_SAMPLE_IMAGE; FW_IMAGE_TOOL names the tool (a
# target, or the host tool's path in a cross build) for the packages.
#
# The stored table registers itself from a static initialiser. Its object
# file reaches every final link as $<TARGET_OBJECTS>, ahead of all archives,
# so the linker cannot drop it even though nothing refers to it by name.

function(fw_add_stored_image)
  set(gen_dir ${CMAKE_BINARY_DIR}/firmware)
  set(sample ${gen_dir}/sample_image.bin)
  set(embedded ${gen_dir}/stored_image.cpp)

  # The tool reads an image's info header and digest as the programs do
  # (for the package version), from the same sources.
  set(image_tool_sources ${PROJECT_SOURCE_DIR}/firmware/tools/fw_image_tool.cpp
      ${PROJECT_SOURCE_DIR}/firmware/info_header.cpp ${PROJECT_SOURCE_DIR}/firmware/sha256.cpp)
  set(image_tool_headers ${PROJECT_SOURCE_DIR}/firmware/info_header.h ${PROJECT_SOURCE_DIR}/firmware/image.h
      ${PROJECT_SOURCE_DIR}/firmware/sha256.h ${PROJECT_SOURCE_DIR}/models/models.h)
  if(CMAKE_CROSSCOMPILING)
    # The tool runs during the build, so it is built for the build machine
    # with its own compiler (it needs nothing beyond the standard library).
    find_program(FW_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
    set(image_tool ${gen_dir}/fw_image_tool-host)
    add_custom_command(
      OUTPUT ${image_tool}
      COMMAND ${FW_HOST_CXX} -std=c++20 -O1 -I${PROJECT_SOURCE_DIR} -o ${image_tool} ${image_tool_sources}
      DEPENDS ${image_tool_sources} ${image_tool_headers}
      COMMENT "Building the image tool for the build machine"
      VERBATIM)
    add_custom_target(fw_image_tool DEPENDS ${image_tool})
  else()
    add_executable(fw_image_tool ${image_tool_sources})
    target_include_directories(fw_image_tool PRIVATE ${PROJECT_SOURCE_DIR})
    # A build tool, not a program: keep it out of bin/ beside the programs.
    set_target_properties(fw_image_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${gen_dir})
    set(image_tool fw_image_tool)
  endif()

  add_custom_command(
    OUTPUT ${sample}
    COMMAND ${image_tool} sample ${sample}
    DEPENDS ${image_tool}
    COMMENT "Generating the sample firmware image"
    VERBATIM)
  add_custom_target(fw_sample_image DEPENDS ${sample})

  if(FW_FIRMWARE_IMAGE)
    get_filename_component(image "${FW_FIRMWARE_IMAGE}" ABSOLUTE BASE_DIR ${CMAKE_BINARY_DIR})
    if(NOT EXISTS "${image}" OR IS_DIRECTORY "${image}")
      message(FATAL_ERROR "FW_FIRMWARE_IMAGE: ${image} is not a file")
    endif()
    file(SIZE "${image}" image_size)
    if(image_size LESS 8192 OR image_size GREATER 32768)
      message(FATAL_ERROR
        "FW_FIRMWARE_IMAGE: ${image} has ${image_size} bytes; "
        "a firmware image to store must have 8192 to 32768 bytes")
    endif()
    # Re-run the size check whenever the file changes.
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${image}")
    message(STATUS "Stored firmware image: ${image} (${image_size} bytes)")
    set(is_sample FALSE)
  else()
    set(image ${sample})
    message(STATUS "Stored firmware image: the generated sample")
    set(is_sample TRUE)
  endif()

  if(WIN32)
    # A Windows program keeps the image among its own resources, where
    # FindResourceA finds it: an .rc file names it, windres compiles it.
    set(rc ${gen_dir}/stored_image.rc)
    file(TO_CMAKE_PATH "${image}" image_rc_path)
    file(GENERATE OUTPUT ${rc} CONTENT "143 FW_FILE \"${image_rc_path}\"\n")
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${image})
    add_library(fw_stored_image_objects OBJECT ${rc})
    add_dependencies(fw_stored_image_objects fw_sample_image)
  else()
    add_custom_command(
      OUTPUT ${embedded}
      COMMAND ${image_tool} embed ${image} ${embedded}
      DEPENDS ${image_tool} ${image}
      COMMENT "Embedding the stored firmware image"
      VERBATIM)
    add_library(fw_stored_image_objects OBJECT ${embedded})
    target_link_libraries(fw_stored_image_objects PRIVATE fw_platform)
  endif()
  add_library(fw_stored_image INTERFACE)
  target_link_libraries(fw_stored_image INTERFACE $<TARGET_OBJECTS:fw_stored_image_objects> fw_platform)

  set(FW_SAMPLE_IMAGE_FILE ${sample} PARENT_SCOPE)
  set(FW_STORED_IMAGE_FILE ${image} PARENT_SCOPE)
  set_property(GLOBAL PROPERTY FW_SAMPLE_IMAGE_FILE ${sample})
  set_property(GLOBAL PROPERTY FW_STORED_IMAGE_FILE ${image})
  set_property(GLOBAL PROPERTY FW_STORED_IMAGE_IS_SAMPLE ${is_sample})
  set_property(GLOBAL PROPERTY FW_IMAGE_TOOL ${image_tool})
endfunction()
