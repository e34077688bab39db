// An upload form, read as it arrives: part headers are parsed, the content
// of the first part named "file" goes straight into a pending file, the
// first few parts without a file name are kept as small text fields (within
// wire.h's limit::form_fields and form_field_bytes), and nothing else is kept but the few bytes that
// may begin a delimiter.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "files/workspace.h"
#include "api/handlers.h"

namespace meshval {

struct BadForm : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The boundary of a multipart/form-data media type. nullopt when the type is
// another; BadForm when it is a form without a usable boundary.
std::optional<std::string> form_boundary(std::string_view content_type);

class UploadForm {
public:
    // The file part's bytes go into a pending file in `workspace`.
    UploadForm(const Workspace& workspace, std::string_view boundary);

    // The next bytes of the body. Throws BadForm for a malformed form, and
    // the file's own errors (a full disk) as they are.
    void feed(std::string_view bytes);
    // The body has ended: BadForm unless the closing delimiter was seen.
    void finish();

    UploadedPart& part() { return part_; }

private:
    enum class State { preamble, after_delimiter, part_header, content, epilogue };
    enum class Keeping { nothing, file, field };

    void start_part();
    void content(std::string_view bytes);

    const Workspace& workspace_;
    std::string delimiter_;     // CRLF "--" boundary
    std::string pending_;       // bytes not yet consumed
    State state_ = State::preamble;
    std::size_t header_bytes_ = 0;
    std::string part_name_, part_filename_;
    Keeping keeping_ = Keeping::nothing;   // what the current part's content goes to
    UploadedPart part_;
};

}  // namespace meshval
