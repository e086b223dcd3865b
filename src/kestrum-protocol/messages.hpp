// The two message types of the wire protocol: `Request`, sent by a client, and `Response`, sent
// back by the daemon, one response per request, any number of exchanges on one connection.
// The encoding is in wire.hpp and docs/formats.md; the diagnostic text form in diagnostic.hpp.
#pragma once

#include "kestrum-protocol/records.hpp"
#include "kestrum-protocol/request.hpp"
#include "kestrum-protocol/response.hpp"
