/*
 * Runs one HTTP request, passing a 200 body line by line to a callback and keeping a capped copy
 * of any other body.
 */
#include "ai/chat/line_reply.h"

#include "ai/bridge_stream.h"

namespace vesk {

lineReply sendForLines(http::Request req, size_t maxLine, size_t maxFailure,
                       const std::function<bool(std::string_view line)>& onLine) {
    lineReply out;
    lineSplitter lines(maxLine);
    bool stoppedByLine = false;
    auto feed = [&](std::string_view line) {
        if (!onLine(line)) stoppedByLine = true;
        return !stoppedByLine;
    };
    req.onHead = [&](const http::Response& head) {
        out.status = head.status;
        return true;
    };
    req.onBody = [&](std::string_view chunk) {
        if (out.status != 200) {
            // Appends only up to maxFailure bytes, and returning false at the cap ends the
            // transfer.
            out.failureBody.append(chunk.substr(0, maxFailure - out.failureBody.size()));
            return out.failureBody.size() < maxFailure;
        }
        return lines.feed(chunk, feed);
    };
    auto sent = http::send(req);
    out.lineTooLong = lines.stopped() && !stoppedByLine;
    if (!sent) out.sent = std::unexpected(sent.error());
    else if (out.status == 200 && !lines.stopped()) lines.finish(feed);
    return out;
}

} // namespace vesk
