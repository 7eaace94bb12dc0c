// Writes the API reference of the control in Markdown from the tables the code uses: the
// method table (parameters, defaults, guards), the further ResultCodes, the event table and
// the parser chains.
//
//   traxdoc [OUTPUT]     (standard output without OUTPUT)
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "com/com_types.h"
#include "control/methods.h"
#include "control/result_codes.h"
#include "control/surface.h"
#include "link/dispatch.h"

namespace {

using namespace trax;

std::string TypeName(ParamType t) {
  return std::string(ParamTypeName(t));
}

// The C++ type of a parameter as the typed API declares it.
std::string CppTypeText(ParamType t, ParamMode mode) {
  std::string base;
  switch (t) {
    case ParamType::Byte:
      base = "std::uint8_t";
      break;
    case ParamType::Integer:
      base = "std::int16_t";
      break;
    case ParamType::Long:
    case ParamType::Port:
      base = "std::int32_t";
      break;
    case ParamType::Boolean:
      base = "bool";
      break;
    case ParamType::Text:
    case ParamType::Bytes:
      base = "std::string";
      break;
    case ParamType::ByteArray:
      base = "std::vector<std::uint8_t>";
      break;
  }
  if (IsWrittenBack(mode)) return base + "&";
  if (t == ParamType::Text || t == ParamType::Bytes || t == ParamType::ByteArray)
    return "const " + base + "&";
  return base;
}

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

std::string DefaultText(const ParamInfo& p) {
  if (p.def.text) return std::string("\"") + p.def.text + "\"";
  return std::to_string(p.def.number);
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

void Method(std::ostream& o, const MethodInfo& m, int dispid, std::string_view further) {
  o << "### " << m.name << "\n\n```\n"
    << (m.result == ResultType::Text   ? "String"
        : m.result == ResultType::None ? "void"
                                       : "Byte")
    << " " << m.name << "(";
  for (std::size_t i = 0; i < m.paramCount; ++i) {
    const ParamInfo& p = m.params[i];
    o << (i ? ", " : "") << (IsOptional(p.mode) ? "[" : "") << TypeName(p.type)
      << (IsByRef(p.mode) ? "& " : " ") << p.name;
    if (IsOptional(p.mode)) o << " = " << DefaultText(p) << "]";
  }
  o << ")\n```\n\nCOM: DISPID " << dispid << ", returns "
    << (m.result == ResultType::Text   ? "`BSTR`"
        : m.result == ResultType::None ? "nothing"
                                       : "`unsigned char` (VT_UI1)")
    << ".\n\n";
  if (m.paramCount) {
    o << "| Parameter | Type | Passed | Default | C++ | COM |\n|---|---|---|---|---|---|\n";
    for (std::size_t i = 0; i < m.paramCount; ++i) {
      const ParamInfo& p = m.params[i];
      o << "| " << p.name << " | " << TypeName(p.type) << " | "
        << (IsByRef(p.mode) ? "by reference" : "by value") << " | "
        << (IsOptional(p.mode) ? DefaultText(p) : "required") << " | `"
        << CppTypeText(p.type, p.mode) << "` | `" << ComTypeText(p.type, p.mode) << "` |\n";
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

std::string Reference() {
  std::ostringstream o;
  o << "# API reference\n\n"
       "Generated by `traxdoc` from the tables the code uses (`control/method_list.h`, "
       "`control/result_codes.h`, `control/event_list.h`, `link/dispatch.cpp`); do not edit by "
       "hand: `cmake --build build --target reference` writes it anew.\n\n"
       "Every method and event stands once, with its C++ types (the typed API, "
       "`control/traxiumctl.h`) beside its COM types (the type library of `PrTRAXIUMctl.dll`, "
       "dispatch interface `_TRAXIUMctl`, events `__TRAXIUMctl`). An optional parameter is in "
       "brackets with its default.\n\n"
       "| Type | C++ | COM | VARIANT |\n|---|---|---|---|\n";
  for (ParamType t : {ParamType::Byte, ParamType::Integer, ParamType::Long, ParamType::Boolean,
                      ParamType::Text, ParamType::Bytes, ParamType::ByteArray, ParamType::Port}) {
    std::string cpp = CppTypeText(t, ParamMode::Ref);
    cpp.pop_back();  // the type itself, without the reference
    o << "| " << TypeName(t) << (t == ParamType::Port ? " (port)" : "") << " | `" << cpp << "` | `"
      << com::IdlType(t) << "` | " << Cell(com::VariantTypeName(t)) << " |\n";
  }
  o << "\nString is UTF-8 in C++ and UTF-16 on the COM side, and the control's code page on the "
       "wire; String(bytes) carries one byte per character (U+0000 to U+00FF). Byte() is indexed "
       "from 1: element 0 of the C++ vector is index 1, and a SAFEARRAY's element i is index i "
       "(arrays that events hand out have the bounds 1 to 830). A port is 0 to 65535 in C++; "
       "the COM side's Integer carries 32768 to 65535 as -32768 to -1 (a script may also pass "
       "the number itself). Boolean True is -1 "
       "(VARIANT_TRUE) on the COM side.\n\n## Methods\n\n";
  const auto& methods = MethodTable();
  for (std::size_t i = 0; i < methods.size(); ++i)
    Method(o, methods[i], com::MethodDispid(i), kFurtherCodes[i]);

  o << "## Events\n\nRaised on the loop's thread, every parameter by reference: in C++ as a "
       "reference to the type, on the COM side as one Invoke on each advised sink with the "
       "DISPID and VT_BYREF arguments of the VARIANT types below.\n\n"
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
