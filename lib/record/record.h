// Field lists of records: a record declares its fields once, and the printer
// (lib/fmt) and the JSON layer (lib/json) both walk them in declaration order.
//
//   struct ProxySetting {
//     std::string IP;
//     int Port = 0;
//     static constexpr auto Fields() {
//       return std::make_tuple(lib::record::Field("IP", "ip", &ProxySetting::IP),
//                              lib::record::Field("Port", "port", &ProxySetting::Port));
//     }
//   };
#pragma once

#include <string_view>
#include <tuple>

namespace lib::record {

template <class Record, class Member>
struct FieldDef {
  using RecordType = Record;
  using MemberType = Member;
  std::string_view name;  // the field's name, printed by %+v
  std::string_view key;   // its JSON key; "-" keeps it out of JSON
  Member Record::*member;
  bool omit_empty = false;  // JSON: leave out when empty/zero
};

template <class Record, class Member>
constexpr FieldDef<Record, Member> Field(std::string_view name, std::string_view key,
                                         Member Record::*member, bool omit_empty = false) {
  return {name, key, member, omit_empty};
}

template <class T>
concept Record = requires { T::Fields(); };

// Calls fn(field) for each field of T in declaration order.
template <Record T, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, T::Fields());
}

}  // namespace lib::record
