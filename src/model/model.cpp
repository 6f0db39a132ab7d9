#include "src/model/model.h"

#include "lib/uuid/uuid.h"

namespace model {
namespace {

std::pair<std::string, lib::errors::Error> newTransactionID() {
  std::string reason;
  const std::optional<lib::uuid::UUID> id = lib::uuid::NewRandomUUID(&reason);
  if (!id) return {std::string(), lib::errors::New(reason)};
  return {id->String(), {}};
}

}  // namespace

std::function<std::pair<std::string, lib::errors::Error>()> NewTransactionID = newTransactionID;

}  // namespace model
