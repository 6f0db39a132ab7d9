// Transaction IDs: the texts that tie together the log lines of one piece
// of work.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "lib/errors/errors.h"

namespace model {

// A new transaction ID: the 36-character text of a random version-4 UUID;
// on failure an empty text and the error. Callers call through the variable
// so that another routine can stand in.
extern std::function<lib::errors::Result<std::string>()> NewTransactionID;

}  // namespace model
