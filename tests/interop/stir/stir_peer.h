/*
 * Probes for the external programs a test depends on, and gives the test a temporary directory
 * that is deleted with the object owning it.
 */
#pragma once
// Helpers of the caller-verification interop tests: files in a scratch
// directory, and the peers' presence.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "interop/command.h"

namespace brenvo::stir::stir_peer {

inline bool have_program(const char* path) { return path[0] != '\0' && ::access(path, X_OK) == 0; }

// The import runs in a real interpreter, so a missing module prints nothing and the comparison
// with "1\n" fails.
inline bool python_has(const std::string& module) {
    if (!have_program(BRENVO_PYTHON3)) return false;
    return test::run_output(std::string(BRENVO_PYTHON3) + " -c 'import " + module + "; print(1)' 2>/dev/null") == "1\n";
}

class ScratchDir {
public:
    ScratchDir() {
        char templ[] = "/tmp/brenvo-stir-XXXXXX";
        path_ = ::mkdtemp(templ);
    }
    ~ScratchDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string write(const std::string& name, std::string_view content) const {
        const std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        return p;
    }

private:
    std::string path_;
};

}  // namespace brenvo::stir::stir_peer
