// Writes the API reference of the control in Markdown from the tables the code uses: the
// method table (parameters, defaults, guards), the further ResultCodes, the descriptions of the
// methods and events, the event table and the parser chains.
//
//   traxdoc [OUTPUT]     (standard output without OUTPUT)
#include <array>
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "com/com_types.h"
#include "control/answers.h"
#include "control/descriptions.h"
#include "control/methods.h"
#include "control/result_codes.h"
#include "control/surface.h"
#include "link/dispatch.h"

namespace {

using namespace trax;

// The IDL of a parameter in the type library of PrTRAXIUMctl.dll.
std::string ComTypeText(ParamType t, ParamMode mode) {
  return std::string(IsByRef(mode) ? "[in, out" : "[in") +
         (IsOptional(mode) ? ", optional] " : "] ") + std::string(com::IdlType(t)) +
         (IsByRef(mode) ? "*" : "");
}

// A table cell: a bar inside it is escaped.
std::string Cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string TypeName(ParamType t) {
  return std::string(ParamTypeName(t));
}

std::string DefaultText(const ParamInfo& p) {
  if (p.def.text) return std::string("\"") + p.def.text + "\"";
  return std::to_string(p.def.number);
}

// The name a host writes for a C++ type of the tables; a type without a name here does not
// compile.
template <class X>
constexpr std::string_view CppName() {
  if constexpr (std::is_same_v<X, Byte>)
    return "Byte";
  else if constexpr (std::is_same_v<X, Integer>)
    return "Integer";
  else if constexpr (std::is_same_v<X, Long>)
    return "Long";
  else if constexpr (std::is_same_v<X, Boolean>)
    return "Boolean";
  else if constexpr (std::is_same_v<X, String>)
    return "String";
  else if constexpr (std::is_same_v<X, ByteArray>)
    return "ByteArray";
  else
    static_assert(std::is_same_v<X, void>, "a C++ type without a name in the reference");
}

// What the name stands for, in standard C++.
template <class X>
constexpr std::string_view StdName() {
  if constexpr (std::is_same_v<X, std::uint8_t>)
    return "std::uint8_t";
  else if constexpr (std::is_same_v<X, std::int16_t>)
    return "std::int16_t";
  else if constexpr (std::is_same_v<X, std::int32_t>)
    return "std::int32_t";
  else if constexpr (std::is_same_v<X, bool>)
    return "bool";
  else if constexpr (std::is_same_v<X, std::string>)
    return "std::string";
  else if constexpr (std::is_same_v<X, std::vector<std::uint8_t>>)
    return "std::vector<std::uint8_t>";
  else
    static_assert(std::is_same_v<X, void>, "a C++ type without a name in the reference");
}

// Calls f.template operator()<T>() for the ParamType t.
template <class F>
decltype(auto) WithType(ParamType t, F&& f) {
  switch (t) {
    case ParamType::Byte:
      return f.template operator()<ParamType::Byte>();
    case ParamType::Integer:
      return f.template operator()<ParamType::Integer>();
    case ParamType::Long:
      return f.template operator()<ParamType::Long>();
    case ParamType::Boolean:
      return f.template operator()<ParamType::Boolean>();
    case ParamType::Text:
      return f.template operator()<ParamType::Text>();
    case ParamType::Bytes:
      return f.template operator()<ParamType::Bytes>();
    case ParamType::ByteArray:
      return f.template operator()<ParamType::ByteArray>();
    case ParamType::Port:
      return f.template operator()<ParamType::Port>();
  }
  return f.template operator()<ParamType::Byte>();
}

// The C++ type of a table type, such as "Byte".
std::string CppTypeName(ParamType t) {
  return WithType(t, []<ParamType T>() { return std::string(CppName<CppType<T>>()); });
}

std::string StdTypeName(ParamType t) {
  return WithType(t, []<ParamType T>() { return std::string(StdName<CppType<T>>()); });
}

// The C++ parameter type of a method parameter (control/methods.h ParamCpp), such as
// "const String&".
template <ParamMode M>
std::string CppParamOf(ParamType t) {
  return WithType(t, []<ParamType T>() {
    using P = ParamCpp<M, T>;
    using V = std::remove_cvref_t<P>;
    std::string name(CppName<V>());
    if constexpr (!std::is_reference_v<P>)
      return name;
    else if constexpr (std::is_const_v<std::remove_reference_t<P>>)
      return "const " + name + "&";
    else
      return name + "&";
  });
}

std::string CppParam(const ParamInfo& p) {
  switch (p.mode) {
    case ParamMode::In:
      return CppParamOf<ParamMode::In>(p.type);
    case ParamMode::Ref:
      return CppParamOf<ParamMode::Ref>(p.type);
    case ParamMode::Opt:
      return CppParamOf<ParamMode::Opt>(p.type);
    case ParamMode::RefOpt:
      return CppParamOf<ParamMode::RefOpt>(p.type);
    case ParamMode::Read:
      return CppParamOf<ParamMode::Read>(p.type);
    case ParamMode::ReadOpt:
      return CppParamOf<ParamMode::ReadOpt>(p.type);
  }
  return "?";
}

// The reference tells hosts that they may leave out optional parameters in C++: every method
// of the typed API can be called with its required parameters alone (a default or an overload
// without the rest). A method that cannot does not compile here.
#define TRAX_DOC_REQ_I(mode, T, n, ...) TRAX_DOC_REQ_##mode(T)
#define TRAX_DOC_REQ_ARG(mode, T) , std::declval<ParamCpp<ParamMode::mode, ParamType::T>>()
#define TRAX_DOC_REQ_In(T) TRAX_DOC_REQ_ARG(In, T)
#define TRAX_DOC_REQ_Ref(T) TRAX_DOC_REQ_ARG(Ref, T)
#define TRAX_DOC_REQ_Read(T) TRAX_DOC_REQ_ARG(Read, T)
#define TRAX_DOC_REQ_Opt(T)
#define TRAX_DOC_REQ_RefOpt(T)
#define TRAX_DOC_REQ_ReadOpt(T)
#define TRAX_DOC_REQ_A(...) __VA_OPT__(TRAX_DOC_REQ_I(__VA_ARGS__) TRAX_DOC_REQ_B)
#define TRAX_DOC_REQ_B(...) __VA_OPT__(TRAX_DOC_REQ_I(__VA_ARGS__) TRAX_DOC_REQ_A)
#define TRAX_M(Name, Result, G, params) \
  using Required##Name =                \
      decltype(std::declval<TRAXIUMctl&>().Name(TRAX_DROP_FIRST(0 TRAX_DOC_REQ_A params())));
TRAX_METHOD_LIST(TRAX_M)
#undef TRAX_M

std::string ResultName(ResultType r) {
  return r == ResultType::Text ? "String" : r == ResultType::None ? "void" : "Byte";
}

// The C++ declarations of a method of trax::TRAXIUMctl. An optional parameter that the method
// writes back cannot have a default in C++: the typed API has an overload without it (and
// without the parameters after it).
std::string CppDeclarations(const MethodInfo& m) {
  std::size_t firstRefOpt = m.paramCount;
  for (std::size_t i = 0; i < m.paramCount; ++i)
    if (m.params[i].mode == ParamMode::RefOpt && firstRefOpt == m.paramCount) firstRefOpt = i;
  auto declaration = [&](std::size_t count) {
    std::string d = ResultName(m.result) + " " + std::string(m.name) + "(";
    for (std::size_t i = 0; i < count; ++i) {
      const ParamInfo& p = m.params[i];
      d += (i ? ", " : "") + CppParam(p) + " " + std::string(p.name);
      // Defaults only where no parameter without one follows.
      bool trailing = true;
      for (std::size_t j = i; j < count; ++j)
        if (!IsOptional(m.params[j].mode) || m.params[j].mode == ParamMode::RefOpt)
          trailing = false;
      if (trailing) d += " = " + DefaultText(p);
    }
    return d + ");\n";
  };
  std::string out;
  if (firstRefOpt < m.paramCount) out += declaration(firstRefOpt);
  out += declaration(m.paramCount);
  return out;
}

std::string EventNames(const EventId* ids, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += (i ? ", " : "") + std::string(EventTable()[static_cast<std::size_t>(ids[i])].name);
  return out;
}

// The override of an event as a host writes it in its class derived from
// trax::TRAXIUMctlEvents (control/events.h: every parameter a non-const reference).
std::string EventOverride(const EventInfo& e) {
  std::string d = "void " + std::string(e.name) + "(";
  for (std::size_t i = 0; i < e.paramCount; ++i)
    d += (i ? ", " : "") + std::string("trax::") + CppTypeName(e.params[i].type) + "& " +
         std::string(e.params[i].name);
  return d + ") override;";
}

std::string ModelsText(const ModelSet& s) {
  std::string out;
  auto add = [&](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
  for (int m = 1; m <= 10; ++m) {
    if (!(s.models & (1u << m))) continue;
    int last = m;
    while (last < 10 && (s.models & (1u << (last + 1)))) ++last;
    add(last > m + 1 ? std::to_string(m) + " to " + std::to_string(last)
                     : std::to_string(m) + (last == m + 1 ? ", " + std::to_string(last) : ""));
    m = last;
  }
  for (int m = 1; m <= 10; ++m)
    if (s.conditional & (1u << m))
      add(std::to_string(m) + " with ModelVariant " + std::to_string(s.variant[m]));
  return out;
}

void Method(std::ostream& o, const MethodInfo& m, int dispid, std::string_view further,
            const MethodDoc& doc) {
  o << "### " << m.name << "\n\n" << doc.text << "\n\n";
  o << "Answered by: "
    << (doc.answerCount ? EventNames(doc.answers, doc.answerCount)
        : m.guard.kind == Guard::Kind::None
            ? std::string("no event; the call's result is its answer")
            : std::string("no event of its own"))
    << ".\n\nInterface:\n\n```\n"
    << ResultName(m.result) << " " << m.name << "(";
  for (std::size_t i = 0; i < m.paramCount; ++i) {
    const ParamInfo& p = m.params[i];
    o << (i ? ", " : "") << (IsOptional(p.mode) ? "[" : "") << TypeName(p.type)
      << (IsByRef(p.mode) ? "& " : " ") << p.name;
    if (IsOptional(p.mode)) o << " = " << DefaultText(p) << "]";
  }
  o << ")\n```\n\nC++ (`trax::TRAXIUMctl`):\n\n```cpp\n" << CppDeclarations(m) << "```\n\n";
  o << "COM: DISPID " << dispid << ", returns "
    << (m.result == ResultType::Text   ? "`BSTR`"
        : m.result == ResultType::None ? "nothing"
                                       : "`unsigned char` (VT_UI1)")
    << ".\n\n";
  if (m.paramCount) {
    o << "| Parameter | Type | C++ | COM | Passed | Default |\n|---|---|---|---|---|---|\n";
    for (std::size_t i = 0; i < m.paramCount; ++i) {
      const ParamInfo& p = m.params[i];
      o << "| " << p.name << " | " << TypeName(p.type) << " | `" << CppParam(p) << "` | `"
        << ComTypeText(p.type, p.mode) << "` | "
        << (IsWrittenBack(p.mode) ? "by reference, written back"
            : IsByRef(p.mode)     ? "by reference, not written"
                                  : "by value")
        << " | " << (IsOptional(p.mode) ? DefaultText(p) : "required") << " |\n";
    }
    o << "\n";
  }
  const Guard& g = m.guard;
  switch (g.kind) {
    case Guard::Kind::None:
      o << "Models: no guard (works whatever the link and the model).\n\n";
      o << "ResultCodes: " << further << ".\n\n";
      return;
    case Guard::Kind::PortOnly:
      o << "Models: needs an open link only; chooses the model.\n\n";
      o << "ResultCodes: 0 accepted (the hot reset is queued); 1 no link";
      break;
    case Guard::Kind::PortAndModel:
      o << "Models: any model 1 to 10.\n\n";
      o << "ResultCodes: 0 queued; 1 no link; 2 no model; 10 queue full";
      break;
    case Guard::Kind::Models:
      o << "Models: " << ModelsText(g.models) << ".\n\n";
      o << "ResultCodes: 0 queued; 1 no link; 2 no model; 3 not served by the model; 10 queue "
           "full";
      break;
  }
  if (!further.empty()) o << "; " << further;
  o << "; 255 run-time error.\n\n";
}

// The C++ type of a field of a typed answer.
template <class X>
std::string FieldType() {
  if constexpr (std::is_same_v<X, bool>)
    return "bool";
  else if constexpr (std::is_same_v<X, std::uint16_t>)
    return "std::uint16_t";
  else if constexpr (std::is_same_v<X, std::array<Byte, 4>>)
    return "std::array<trax::Byte, 4>";
  else if constexpr (std::is_same_v<X, std::optional<std::chrono::local_seconds>>)
    return "std::optional<std::chrono::local_seconds>";
  else
    return "trax::" + std::string(CppName<X>());
}

struct FieldRow {
  std::string name, type;
  std::string_view text;
};

// The fields of a method's typed answer, with their meanings.
std::vector<FieldRow> AnswerFields(MethodId id) {
  std::vector<FieldRow> rows;
  if (answers::IsDecoded(id)) {
#define TRAX_F(field, text) \
  rows.push_back({#field, FieldType<decltype(answers::LogEntry::field)>(), text});
    TRAX_LOG_ENTRY_DOCS(TRAX_F)
#undef TRAX_F
    return rows;
  }
  const int e = answers::FieldEvent(id);
  if (e < 0) return rows;
  const EventInfo& event = EventTable()[static_cast<std::size_t>(e)];
  for (std::size_t i = 0; i < event.paramCount; ++i)
    rows.push_back({std::string(event.params[i].name), "trax::" + CppTypeName(event.params[i].type),
                    kEventDocs[static_cast<std::size_t>(e)].params[i].text});
  return rows;
}

// How the method completes in the typed form: its async call, its result struct and its errors.
void Typed(std::ostream& o, const MethodInfo& m, MethodId id) {
  const std::string name(m.name);
  o << "Async (`control/async.h`):\n\n```cpp\ntrax::async::" << name << "(ctl";
  for (std::size_t i = 0; i < m.paramCount; ++i) o << ", " << m.params[i].name;
  o << ", token)  // completes with "
    << (answers::HasAnswer(id) ? "void(std::error_code, trax::answers::" + name + ")"
                               : std::string("void(std::error_code)"))
    << "\n```\n\n";
  if (!answers::HasAnswer(id)) {
    o << "It sends the terminal nothing: no answer (`trax::answers::" << name
      << "` is `trax::answers::None`); the error is that of its ResultCode.\n\n";
    return;
  }
  const MethodDoc& doc = kMethodDocs[static_cast<std::size_t>(id)];
  const std::vector<FieldRow> fields = AnswerFields(id);
  o << "`trax::answers::" << name << "`";
  if (fields.empty()) {
    o << ": no fields, "
      << (doc.answerCount ? EventNames(doc.answers, doc.answerCount) + " carrying none"
                          : std::string("since it has no answer of its own"))
      << ".\n\n";
  } else {
    if (answers::IsDecoded(id)) {
      o << " (`trax::answers::LogEntry`), the entry's head and record decoded";
    } else {
      o << ", the fields of "
        << EventTable()[static_cast<std::size_t>(answers::FieldEvent(id))].name;
      if (doc.answerCount > 1)
        o << " (answeredBy says which of " << EventNames(doc.answers, doc.answerCount)
          << " answered; a field that it does not carry stays 0 or empty)";
    }
    o << ":\n\n| Field | Type | Meaning |\n|---|---|---|\n";
    for (const FieldRow& f : fields)
      o << "| " << f.name << " | `" << f.type << "` | " << Cell(f.text) << " |\n";
    o << "\n";
  }
  o << "Errors: a ResultCode other than 0 as its `trax::errc`; `errc::timed_out`; "
       "`errc::dropped`; `errc::other_kind` when "
    << (doc.answerCount ? "a frame of another kind retires it" : "a frame retires it")
    << " (`other` holds that frame's event)";
  for (std::size_t i = 0; i < doc.answerCount; ++i) {
    const std::string_view event = EventTable()[static_cast<std::size_t>(doc.answers[i])].name;
    switch (answers::RefusalOf(doc.answers[i])) {
      case answers::Refusal::No:
        break;
      case answers::Refusal::Always:
        o << "; `errc::refused_by_terminal` when " << event << " answers it";
        break;
      case answers::Refusal::Result:
        o << "; `errc::refused_by_terminal` when " << event
          << "'s Result is 224 or above (the fields are set)";
        break;
    }
  }
  if (answers::IsDecoded(id))
    o << "; `errc::incomplete` when the entry's head came without its record (the head's fields "
         "are set)";
  o << ".\n\n";
}

// The methods whose entries name the event among their answers.
std::string AnsweredMethods(const EventInfo& e) {
  std::string out;
  const auto& methods = MethodTable();
  for (std::size_t i = 0; i < methods.size(); ++i) {
    const MethodDoc& d = kMethodDocs[i];
    for (std::size_t k = 0; k < d.answerCount; ++k)
      if (&EventTable()[static_cast<std::size_t>(d.answers[k])] == &e)
        out += (out.empty() ? "" : ", ") + std::string(methods[i].name);
  }
  return out;
}

void Event(std::ostream& o, const EventInfo& e, const EventDoc& doc) {
  o << "### " << e.name << " (DISPID " << e.dispid << ")\n\n" << doc.text << "\n\n";
  std::string methods = AnsweredMethods(e);
  if (!methods.empty()) o << "Answer to: " << methods << ".\n\n";
  o << "```cpp\n" << EventOverride(e) << "\n```\n\n";
  if (e.paramCount == 0) return;
  o << "| Parameter | Type | C++ | Meaning |\n|---|---|---|---|\n";
  for (std::size_t i = 0; i < e.paramCount; ++i) {
    const EventParamInfo& p = e.params[i];
    o << "| " << p.name << " | " << TypeName(p.type) << " | `trax::" << CppTypeName(p.type)
      << "&` | " << doc.params[i].text << " |\n";
  }
  o << "\n";
}

std::string Reference() {
  std::ostringstream o;
  o << "# API reference\n\n"
       "Generated by `traxdoc` from the tables the code uses (`control/method_list.h`, "
       "`control/result_codes.h`, `control/descriptions.h`, `control/event_list.h`, "
       "`link/dispatch.cpp`); do not edit by "
       "hand: `cmake --build build --target reference` writes it anew.\n\n"
       "Types: Byte `std::uint8_t`, Integer `std::int16_t`, Long `std::int32_t`, Boolean "
       "`bool`, String `std::string` (UTF-8 through the control's code page; String(bytes): one "
       "char per byte), Byte() `std::vector<std::uint8_t>` whose element 0 is index 1. An "
       "optional parameter is in brackets with its default.\n\n"
       "Each method shows the interface's form and the C++ declaration a host calls; the C++ "
       "names are those of namespace `trax`:\n\n"
       "| Interface | C++ | Standard C++ | COM | VARIANT |\n|---|---|---|---|---|\n";
  for (ParamType t : {ParamType::Byte, ParamType::Integer, ParamType::Long, ParamType::Boolean,
                      ParamType::Text, ParamType::Bytes, ParamType::ByteArray, ParamType::Port})
    o << "| " << TypeName(t) << (t == ParamType::Port ? " (a network port, 0..65535)" : "")
      << " | `" << CppTypeName(t) << "` | `" << StdTypeName(t) << "` | `" << com::IdlType(t)
      << "` | " << Cell(com::VariantTypeName(t)) << " |\n";
  o << "\nA Port is a network port, 0 to 65535: a Long in C++, which takes the numbers as they "
       "are, and an Integer (short) in the COM interface, where -32768 to -1 stand for 32768 to "
       "65535; that negative form is taken everywhere (-25536 is port 40000), and a script may "
       "also pass the number itself to the component. A parameter passed by reference that the "
       "method does not write is a value or a const reference in C++.\n\n"
       "Called by name (`trax::Invoke`, traxctl's shell and `--json`), a method's name is "
       "taken as written or in any letter case (`gettalog` is GetTALog), and an unknown one is "
       "refused with the nearest names. An argument is converted as the component converts a "
       "VARIANT: a number of any width that fits the parameter's type is taken (a Long 100 for "
       "a Byte), one that does not fit is refused with the parameter, its type and range, and "
       "what was given; a number gives a Boolean (not 0 is true) and a String (its digits); a "
       "Boolean gives -1 and 0 (255 and 0 for a Byte) and \"True\" and \"False\"; a String "
       "gives a number (decimal, or hex after &H or 0x) and a Boolean (true, false, or a "
       "number). A Byte() is taken for a Byte() only.\n\n"
       "The COM types are those of the type library of `PrTRAXIUMctl.dll` (dispatch interface "
       "`_TRAXIUMctl`, events `__TRAXIUMctl`). String is UTF-8 in C++ and UTF-16 on the COM "
       "side, and the control's code page on the wire; String(bytes) carries one byte per "
       "character (U+0000 to U+00FF). Byte() is indexed from 1: element 0 of the C++ vector is "
       "index 1, and a SAFEARRAY's element i is index i (arrays that events hand out have the "
       "bounds 1 to 830). Boolean True is -1 (VARIANT_TRUE) on the COM side.\n\n"
       "A command method returns at once; its answer comes later as the event named under "
       "Answered by. A command that gets no answer in its attempts (PAR_RETRY_TOUT ticks each, "
       "PAR_RETRY_NUM attempts with retries) is dropped with NodeTimeOut.\n\n"
       "Each method also shows its typed form: its async call, completing with "
       "`void(std::error_code, trax::answers::Name)` (a method that sends the terminal nothing, "
       "with `void(std::error_code)`), and its answer struct (`control/answers.h`), into which "
       "`trax::TypedResult<trax::MethodId::Name>(completion)` turns a `trax::Completion`. Its "
       "fields are those of the method's answer event, under the event's names; every struct "
       "also has `answeredBy`, the `trax::EventInfo` of the event that answered (null when none "
       "did), and `other`: with `errc::other_kind`, the `trax::Completion::Event` of the frame "
       "that retired the command in place of its answer (its event null when that frame raised "
       "none). With an error the fields stay 0 and empty, except where the method's Errors say "
       "that they are set.\n\n## Methods\n\n";
  const auto& methods = MethodTable();
  for (std::size_t i = 0; i < methods.size(); ++i) {
    Method(o, methods[i], com::MethodDispid(i), kFurtherCodes[i], kMethodDocs[i]);
    Typed(o, methods[i], static_cast<MethodId>(i));
  }

  o << "## Events\n\nRaised on the loop's thread, every parameter by reference. A host "
       "derives a class from `trax::TRAXIUMctlEvents`, overrides the events it wants (the "
       "others do nothing) and passes it to `TRAXIUMctl::SetEventSink`. On the COM side each "
       "event is one Invoke on each advised sink with its DISPID and VT_BYREF arguments of the "
       "VARIANT types below.\n\n"
       "| DISPID | Event | Parameters | COM arguments |\n|---|---|---|---|\n";
  for (const EventInfo& e : EventTable()) {
    o << "| " << e.dispid << " | " << e.name << " | ";
    for (std::size_t i = 0; i < e.paramCount; ++i)
      o << (i ? ", " : "") << e.params[i].name << " " << TypeName(e.params[i].type);
    if (e.paramCount == 0) o << "none";
    o << " | ";
    for (std::size_t i = 0; i < e.paramCount; ++i)
      o << (i ? ", " : "")
        << Cell("VT_BYREF|" + std::string(com::VariantTypeName(e.params[i].type)));
    if (e.paramCount == 0) o << "none";
    o << " |\n";
  }
  o << "\n";
  const auto& events = EventTable();
  for (std::size_t i = 0; i < events.size(); ++i) Event(o, events[i], kEventDocs[i]);

  o << "\n## Parser chains\n\nEvery answer and report is offered to the parsers of the "
       "current model's chain, in this order; the first that takes it ends the chain.\n\n"
       "| Place | Parser | Models |\n|---|---|---|\n";
  for (const link::ChainRow& r : link::ChainTable()) {
    ModelSet s;
    s.models = static_cast<std::uint16_t>(r.models);
    o << "| " << r.position << " | " << r.name << " | " << ModelsText(s) << " |\n";
  }
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string text = Reference();
  if (argc < 2) {
    std::cout << text;
    return 0;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << text;
  return out ? 0 : 1;
}
