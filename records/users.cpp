// The user list: count, read one entry, check, add and delete an id, delete all; and the
// terminal's answers to them (70h to 75h).
#include <algorithm>
#include <iterator>

#include "control/core.h"
#include "link/frame.h"
#include "records/parsers.h"
#include "records/records.h"

namespace trax {

namespace records {

namespace {

using link::Answer;
using link::group::kUsers;
using E = TRAXIUMctlEvents;

constexpr Byte kOpUserNum = 0x70;
constexpr Byte kOpUserGet = 0x71;
constexpr Byte kOpUserChk = 0x72;
constexpr Byte kOpUserAdd = 0x73;
constexpr Byte kOpUserDel = 0x74;
constexpr Byte kOpUserDelAll = 0x75;

// The user id of an entry: ten bytes, one character each.
String UserIdText(const Core& c, const Answer& a, int from) {
  std::string bytes;
  for (int i = 0; i < static_cast<int>(kUserIdLength); ++i)
    bytes.push_back(static_cast<char>(a.A(from + i)));
  return c.codePage().Decode(bytes);
}

// ---- what each answer raises (ErrCod is always the first byte)

void Count(Core& c, const Answer& a) {
  c.events.Raise(&E::AnsUserNum, a.A(1), a.A(2));
}
void CountRefused(Core& c, const Answer& a) {
  c.events.Raise(&E::AnsUserNum, a.A(1), 0);
}
void Entry(Core& c, const Answer& a) {
  c.events.Raise(&E::AnsUserGet, a.A(1), a.A(2), UserIdText(c, a, 3));
}
void EntryRefused(Core& c, const Answer& a) {
  c.events.Raise(&E::AnsUserGet, a.A(1), 0, String());
}
void Checked(Core& c, const Answer& a) {
  c.events.Raise(&E::AnsUserChk, a.A(1));
}
void Added(Core& c, const Answer& a) {
  c.events.Raise(&E::AnsUserAdd, a.A(1));
}
void Deleted(Core& c, const Answer& a) {
  c.events.Raise(&E::AnsUserDel, a.A(1));
}
void AllDeleted(Core& c, const Answer& a) {
  c.events.Raise(&E::AnsUserDelAll, a.A(1));
}

struct Row {
  Byte opc;
  Integer na;
  void (*raise)(Core&, const Answer&);
};

// A user answer of any other count is taken without an event and retires nothing.
constexpr Row kRows[] = {
    {kOpUserNum, 2, &Count},        {kOpUserNum, 1, &CountRefused},  {kOpUserGet, 12, &Entry},
    {kOpUserGet, 1, &EntryRefused}, {kOpUserChk, 1, &Checked},       {kOpUserAdd, 1, &Added},
    {kOpUserDel, 1, &Deleted},      {kOpUserDelAll, 1, &AllDeleted},
};

// The guard of a command that carries a user id: the id is tested after the link and the
// model choice but before the model list, so a bad id on a model without users gives 11.
Byte SendUserId(Core& c, MethodId id, Byte opc, const String& userId) {
  return c.Run([&]() -> Byte {
    const Byte guard = c.Guard(id);
    if (guard == rc::kNoLink || guard == rc::kNoModel) return c.GuardRefusal(id, guard);
    if (!IsValidUserId(userId))
      return c.Refuse(rc::kOutOfRange,
                      "user id \"" + userId + "\" is not 10 characters of 0-9 and A-F");
    if (guard != rc::kAccepted) return c.GuardRefusal(id, guard);
    Byte arg[kUserIdLength];
    std::copy(userId.begin(), userId.end(), std::begin(arg));  // the character codes
    return c.SendCommand(kUsers, true, opc, static_cast<Integer>(kUserIdLength), arg, 0);
  });
}

}  // namespace

bool IsValidUserId(std::string_view id) {
  if (id.size() != kUserIdLength) return false;
  if (!std::all_of(id.begin(), id.end(), link::IsHexDigit)) return false;
  return id != "FFFFFFFFFF" && id != "0000000000";
}

bool ParseUserAnswers(Core& c, link::Answer& a) {
  if (a.OpC < kOpUserNum || a.OpC > kOpUserDelAll) return false;
  for (const Row& r : kRows) {
    if (r.opc != a.OpC || r.na != a.NA) continue;
    // Retires a waiting user command; the event is raised whether it did or not.
    c.MatchAnswer(kUsers);
    r.raise(c, a);
    break;
  }
  return true;
}

}  // namespace records

using records::SendUserId;

Byte TRAXIUMctl::UserNum() {
  Core& c = *core_;
  return c.Command(MethodId::UserNum, [&] {
    return c.SendCommand(link::group::kUsers, true, records::kOpUserNum, 0, {}, 0);
  });
}

Byte TRAXIUMctl::UserGet(Byte Param) {
  Core& c = *core_;
  return c.Command(MethodId::UserGet, [&] {
    const Byte arg[] = {Param};
    return c.SendCommand(link::group::kUsers, true, records::kOpUserGet, 1, arg, 0);
  });
}

Byte TRAXIUMctl::UserChk(const String& sUserId) {
  Core& c = *core_;
  return SendUserId(c, MethodId::UserChk, records::kOpUserChk, sUserId);
}

Byte TRAXIUMctl::UserAdd(const String& sUserId) {
  Core& c = *core_;
  return SendUserId(c, MethodId::UserAdd, records::kOpUserAdd, sUserId);
}

Byte TRAXIUMctl::UserDel(const String& sUserId) {
  Core& c = *core_;
  return SendUserId(c, MethodId::UserDel, records::kOpUserDel, sUserId);
}

Byte TRAXIUMctl::UserDelAll() {
  Core& c = *core_;
  return c.Command(MethodId::UserDelAll, [&] {
    return c.SendCommand(link::group::kUsers, true, records::kOpUserDelAll, 0, {}, 0);
  });
}

}  // namespace trax
