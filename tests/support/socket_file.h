#pragma once

#include <filesystem>

namespace tarnwick_test {

// A Unix socket file at `path` with no one listening, as a killed helper leaves its socket.
void make_socket_file(const std::filesystem::path& path);

}  // namespace tarnwick_test
