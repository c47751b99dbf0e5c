// The MCP server object: what every tool handler works with, the server's identity,
// instructions and tool registry, and the project resolution the handlers share.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "agent/mcp_protocol.h"
#include "agent/mcpdocuments.h"
#include "agent/mcp_records.h"
#include "agent/mcp_board_records.h"
#include "boards/tools.h"
#include "base/error.h"
#include "store/config.h"

namespace vesk {

class Vault;
struct DocumentMeta;

inline constexpr const char* kMcpServerName = "vesk";
inline constexpr const char* kMcpServerVersion = "0.2.0";

extern const Error errMcpVaultUnavailable; // "vault unavailable (keychain access failed)"

// The instructions sent at initialisation.
std::string mcpInstructions(bool hosting);

struct mcpServer {
    std::unique_ptr<configStore> config;
    std::shared_ptr<Vault> vault; // empty when the vault did not open
    bool hosting = false;         // hosting tools are available
    std::unique_ptr<boardTools> boards; // the board tools, made once at start

    // The configured MCP server: identity, instructions and every tool in registry order.
    mcp::Endpoint server();
    // The fourteen board tools, in their order.
    void registerBoardTools(mcp::Endpoint& ep);

    // The open vault, or errMcpVaultUnavailable.
    Result<Vault*> needVault();
    // The project named (name ignoring case, or id), else the project of the directory.
    Result<Project> resolveProject(const std::string& project, const std::string& directory);
    // resolveProject, with the global project's id beside it when it is another project; a
    // directory in no project (and no project named) resolves to the global project itself.
    Result<std::pair<Project, std::string>> projectAndGlobal(const std::string& project, const std::string& directory);
    // The global project when the flag is set, else resolveProject.
    Result<Project> targetProject(bool global, const std::string& project, const std::string& directory);

    projectOut projectRecord(const Project& p);
    // The project's document a reference names: its link id, row id, web address or link, else
    // the newest with that title (any case); errNoSuchDocument when none.
    Result<DocumentMeta> projectDocument(Vault& v, const std::string& projectId, const std::string& reference);
    // The enabled secrets and context files of a project as headers; empty without a vault.
    std::pair<std::vector<itemHeader>, std::vector<itemHeader>> vaultHeaders(const std::string& projectId);
    // The user's keep-awake grace period (5 minutes when the configuration cannot be read).
    std::chrono::seconds awakeGrace();

    // Tool handlers.
    Result<statusOut> status(mcp::CallContext&, const statusIn&);
    Result<listProjectsOut> listProjects(mcp::CallContext&, const listProjectsIn&);
    Result<projectOut> createProject(mcp::CallContext&, const createProjectIn&);
    Result<projectOut> addRepo(mcp::CallContext&, const addRepoIn&);
    Result<okOut> setProjectIcon(mcp::CallContext&, const setIconIn&);
    Result<secretOut> getSecret(mcp::CallContext&, const getSecretIn&);
    Result<okOut> addSecret(mcp::CallContext&, const addSecretIn&);
    Result<execOut> execWithSecrets(mcp::CallContext&, const execIn&);
    Result<okOut> disableSecret(mcp::CallContext&, const disableIn&);
    Result<okOut> reportExposedSecret(mcp::CallContext&, const reportExposedIn&);
    Result<okOut> disableContext(mcp::CallContext&, const disableIn&);
    Result<okOut> addContext(mcp::CallContext&, const addContextIn&);
    Result<contextOut> getContext(mcp::CallContext&, const getContextIn&);
    Result<addDocumentOut> addDocument(mcp::CallContext&, const addDocumentIn&);
    Result<listDocumentsOut> listDocuments(mcp::CallContext&, const documentsIn&);
    Result<documentOut> getDocument(mcp::CallContext&, const documentRefIn&);
    Result<okOut> disableDocument(mcp::CallContext&, const documentRefIn&);
    Result<listDatabasesOut> listDatabases(mcp::CallContext&, const listDatabasesIn&);
    Result<openDatabaseOut> openDatabase(mcp::CallContext&, const openDatabaseIn&);
    Result<addDatabaseOut> addDatabase(mcp::CallContext&, const addDatabaseIn&);
    Result<worktreeOut> createWorktree(mcp::CallContext&, const createWorktreeIn&);
    Result<okOut> removeWorktree(mcp::CallContext&, const removeWorktreeIn&);
    Result<progressOut> progress(mcp::CallContext&, const progressIn&);
    Result<keepAwakeOut> keepAwake(mcp::CallContext&, const keepAwakeIn&);

    // Board tool handlers.
    Result<boardContextOut> boardContextTool(mcp::CallContext&, const boardContextIn&);
    Result<cardListOut> cardList(mcp::CallContext&, const cardListIn&);
    Result<cardFullOut> cardShow(mcp::CallContext&, const cardShowIn&);
    Result<cardBriefOut> cardCreate(mcp::CallContext&, const cardCreateIn&);
    Result<cardBriefOut> cardUpdate(mcp::CallContext&, const cardUpdateIn&);
    Result<columnListOut> columnList(mcp::CallContext&, const columnListIn&);
    Result<columnOut> columnAdd(mcp::CallContext&, const columnAddIn&);
    Result<columnOut> columnUpdate(mcp::CallContext&, const columnUpdateIn&);
    Result<columnRemoveOut> columnRemove(mcp::CallContext&, const columnRemoveIn&);
    Result<cardBriefOut> cardMove(mcp::CallContext&, const cardMoveIn&);
    Result<cardClaimedOut> cardClaim(mcp::CallContext&, const cardClaimIn&);
    Result<cardReleasedOut> cardRelease(mcp::CallContext&, const cardReleaseIn&);
    Result<cardCommentedOut> cardComment(mcp::CallContext&, const cardCommentIn&);
    Result<cardProgressedOut> cardProgress(mcp::CallContext&, const cardProgressIn&);
};

// Opens the configuration (its failure is the answer), then the vault (a failure leaves the
// server without one).
Result<std::unique_ptr<mcpServer>> openMcpServer();

// The process's working folder.
std::string workingDir();

} // namespace vesk
