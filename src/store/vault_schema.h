// Schema steps of the vault's tables, run at every opening; each step's failure is ignored,
// so they are safe on a database of any earlier version.
#pragma once

namespace vesk {

class Vault;

void migrateNotes(Vault& v);
void migrateDBConns(Vault& v);
void migrateChats(Vault& v);
void migrateDocuments(Vault& v);
void migrateSecretActivity(Vault& v);
void migrateSecretExposures(Vault& v);

} // namespace vesk
