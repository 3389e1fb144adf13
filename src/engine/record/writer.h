#pragma once
// The byte sink a local recording writes its file through. The recorder keeps
// only the kind of a failure, never a message; the file writer reports the
// platform's errno as that kind, and flushing hands bytes to the operating
// system without waiting for the storage.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/error.h"
#include "media/formats/recording_io.h"

namespace brenvo::record {

using RecordingWriter = media::ByteSink;

// The writer failure's text is the kind's description; anything else (the Ogg
// writer's "ended" text among them) is "other error".
engine::IoErrorKind kind_of(const media::IoError& error) noexcept;
media::IoError io_error(engine::IoErrorKind kind);

// A file opened for a recording, written with the platform's unbuffered calls.
class FileWriter final : public media::ByteSink {
public:
    explicit FileWriter(int descriptor) noexcept : descriptor_(descriptor) {}
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    ~FileWriter() override;

    Result<void, media::IoError> write_all(std::span<const std::uint8_t> bytes) override;
    Result<void, media::IoError> flush() override;
    Result<void, media::IoError> seek(std::uint64_t position) override;
    Result<std::uint64_t, media::IoError> position() override;

private:
    int descriptor_;
};

// Creates or empties the file at a UTF-8 path for writing, shared with other
// openers; the failure is the platform's description of why.
Result<std::unique_ptr<FileWriter>, std::string> create_file(std::string_view path);

}  // namespace brenvo::record
