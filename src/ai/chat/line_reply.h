// One request whose successful reply is a stream of lines (server-sent events), as both chat
// back ends send: the lines of a 200 body as they arrive, the body of any other status kept up
// to a cap.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http.h"

namespace vesk {

struct lineReply {
    int status = 0;           // 0: no reply came
    std::string failureBody;  // the body of a status other than 200, at most maxFailure bytes
    bool lineTooLong = false; // a line over maxLine stopped the reading
    Result<void> sent;        // the transfer's own outcome (a stop, a broken connection, …)
};

// Sends req (its onHead and onBody are set here). onLine gets every line of a 200 body without its
// line end ("\r\n" or "\n"), the last one also without; false stops the reading.
lineReply sendForLines(http::Request req, size_t maxLine, size_t maxFailure,
                       const std::function<bool(std::string_view line)>& onLine);

} // namespace vesk
