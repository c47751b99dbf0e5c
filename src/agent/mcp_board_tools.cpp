// The MCP board tools: each handler hands its input to one operation of the server's board
// tools and answers with its record.
#include "agent/mcp_server.h"
#include "boards/tools.h"

namespace vesk {

// Every handler in this file forwards its record's fields to the matching `boards` operation and
// returns that operation's result unchanged. The argument order differs from one operation to the
// next: here the project comes before the directory, while `show` takes the card first. Each
// forwarded list therefore has to follow that operation's own parameter order, not the order of
// the input record's fields.
Result<boardContextOut> mcpServer::boardContextTool(mcp::CallContext&, const boardContextIn& in) {
    return boards->boardContextOf(in.project, in.directory);
}

Result<cardListOut> mcpServer::cardList(mcp::CallContext&, const cardListIn& in) {
    return boards->list(in.project, in.directory, in.board, in.archived);
}

// The card comes first here, ahead of the project and directory, unlike the board-context and list
// calls.
Result<cardFullOut> mcpServer::cardShow(mcp::CallContext&, const cardShowIn& in) {
    return boards->show(in.card, in.project, in.directory);
}

Result<cardBriefOut> mcpServer::cardCreate(mcp::CallContext&, const cardCreateIn& in) {
    return boards->create(in.title, in.description, in.project, in.directory, in.board, in.column, in.priority);
}

Result<cardBriefOut> mcpServer::cardUpdate(mcp::CallContext&, const cardUpdateIn& in) {
    return boards->update(in.card, in.title, in.description, in.priority, in.archived, in.project, in.directory);
}

Result<columnListOut> mcpServer::columnList(mcp::CallContext&, const columnListIn& in) {
    return boards->columnList(in.board, in.project, in.directory);
}

Result<columnOut> mcpServer::columnAdd(mcp::CallContext&, const columnAddIn& in) {
    // The same bound as the command line's --limit; the service would take any number.
    if (in.wipLimit && *in.wipLimit < 1) return fail("wipLimit takes a whole number of 1 or more");
    // An absent `wipLimit` skips the check and reaches the service as it came. A given value of 0
    // or -3 fails here, before any board is touched, while 1 and up pass through.
    return boards->columnAdd(in.name, in.kind, in.board, in.after, in.wipLimit, in.project, in.directory);
}

Result<columnOut> mcpServer::columnUpdate(mcp::CallContext&, const columnUpdateIn& in) {
    // `after` sits before `board` here, the reverse of `columnAdd`'s order. Swapping them would
    // still compile if both have the same type.
    return boards->columnUpdate(in.column, in.name, in.kind, in.wipLimit, in.after, in.board, in.project,
                                in.directory);
}

Result<columnRemoveOut> mcpServer::columnRemove(mcp::CallContext&, const columnRemoveIn& in) {
    return boards->columnRemove(in.column, in.board, in.project, in.directory);
}

Result<cardBriefOut> mcpServer::cardMove(mcp::CallContext&, const cardMoveIn& in) {
    return boards->move(in.card, in.column, in.board, in.project, in.directory);
}

// Claiming names a session and can be forced; `cardRelease` below takes the same two fields.
Result<cardClaimedOut> mcpServer::cardClaim(mcp::CallContext&, const cardClaimIn& in) {
    return boards->claim(in.card, in.session, in.force, in.project, in.directory);
}

Result<cardReleasedOut> mcpServer::cardRelease(mcp::CallContext& ctx, const cardReleaseIn& in) {
    // This is the only board handler that uses its call context: it passes the call's stop to
    // `release`. Every other handler ignores the context.
    return boards->release(ctx.stop, in.card, in.outcome, in.summary, in.session, in.force, in.project, in.directory);
}

Result<cardCommentedOut> mcpServer::cardComment(mcp::CallContext&, const cardCommentIn& in) {
    return boards->comment(in.body, in.card, in.project, in.directory);
}

Result<cardProgressedOut> mcpServer::cardProgress(mcp::CallContext&, const cardProgressIn& in) {
    // The five progress fields (`label`, `percent`, `step`, `total`, `state`) go first, and the
    // card, session, project and directory follow.
    return boards->progress(in.label, in.percent, in.step, in.total, in.state, in.card, in.session, in.project,
                            in.directory);
}

} // namespace vesk
