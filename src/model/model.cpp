/*
 * Makes the text of a random UUID, or passes on the generator's error, behind a replaceable
 * function variable.
 */
#include "src/model/model.h"

#include "lib/uuid/uuid.h"

namespace model {
namespace {

lib::errors::Result<std::string> newTransactionID() {
  auto [id, err] = lib::uuid::NewRandomUUID();
  if (err) return err;
  return id.String();
}

}  // namespace

std::function<lib::errors::Result<std::string>()> NewTransactionID = newTransactionID;

}  // namespace model
