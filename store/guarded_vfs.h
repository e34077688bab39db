// Inside the store: the engine opens session files only through this layer
// over its own file layer. A session database and its rollback journal (and
// the change history and its WAL file) are used only when they are regular
// files owned by the service's own user, checked on the descriptor the
// engine opened, and nothing a client names is ever opened in a way that
// could block (a FIFO, a device).
#pragma once

#include <sqlite3.h>

namespace meshval {

// The name to open connections with; registered with the engine on first use.
const char* guarded_vfs_name();

// The descriptor of a connection's main database file, as the guarded layer
// checked it, or -1.
int main_file_descriptor(sqlite3* db);

}  // namespace meshval
