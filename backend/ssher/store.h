// The stored SSH servers: rows of the ssh_items table, soft-deleted, their
// credentials encrypted at rest (secret.h). Every call blocks on the
// database; run it on the blocking pool.
#pragma once

#include <string>
#include <vector>

#include "backend/model/stored.h"
#include "backend/ssher/settings.h"
#include "base/error.h"

namespace pf::ssher {

// The error of a lookup that finds no live row: "record not found".
const Error& ErrRecordNotFound();
bool IsRecordNotFound(const Error& e);

// The live rows with only id, user, server_port, s_type and server_ip read,
// in the database's order. A database error is logged and what was read
// is returned.
std::vector<model::SSHItem> GetList();
// One export choice per row of GetList: the id in decimal, labelled
// "user-server_ip-server_port".
std::vector<model::TargetNetTypeOption> GetSSHItemLabelList();
// Id 0 inserts a new row. Another id rewrites every column of the live row
// with that id from s, or writes s as a new row under that id when no live
// row has it. The credential is stored encrypted with st's key file.
Status Save(model::SSHItem s, const Settings& st);
// The live row whose id is the decimal text id, credential in clear (st's
// key file opens it).
Result<model::SSHItem> GetSSHItem(const std::string& id, const Settings& st);
// Soft-deletes the live row with that id and blanks its credential; an id
// that no live row has is no error.
Status Remove(const std::string& id);

}  // namespace pf::ssher
