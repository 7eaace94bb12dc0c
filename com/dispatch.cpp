/*
 * Translates between IDispatch calls and the method and event tables. ReadMethodArguments turns a
 * caller's DISPPARAMS into values in table order, filling omitted optional parameters with
 * defaults. In the other direction, EventSink::Invoke looks up the event by its id, has
 * ReadEventArguments convert the arguments and passes the result to the onEvent_ callback.
 */
#include "com/dispatch.h"

#include <oleauto.h>

#include "com/variants.h"

namespace trax::com {

// Folds only A to Z, so the result doesn't depend on the locale. Both strings must end together: a
// mere prefix doesn't match.
bool SameName(const wchar_t* name, std::string_view tableName) {
  if (!name) return false;
  std::size_t i = 0;
  for (; name[i] && i < tableName.size(); ++i) {
    wchar_t x = name[i], y = static_cast<unsigned char>(tableName[i]);
    if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x + 32);
    if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y + 32);
    if (x != y) return false;
  }
  return !name[i] && i == tableName.size();
}

// SysFreeString accepts null, and the reset at the end drops the freed pointers, so a second call
// does no harm.
void ClearException(EXCEPINFO& exception) {
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrHelpFile);
  exception = EXCEPINFO{};
}

HRESULT ReadMethodArguments(const MethodInfo& m, const DISPPARAMS& params, std::vector<Value>& args,
                            std::vector<int>& from, UINT* argError) {
  const UINT given = params.cArgs;
  if (given > 0 && !params.rgvarg) return E_INVALIDARG;
  if (params.cNamedArgs > given || (params.cNamedArgs > 0 && !params.rgdispidNamedArgs))
    return E_INVALIDARG;
  if (given > m.paramCount) return DISP_E_BADPARAMCOUNT;

  // Where each parameter comes from in rgvarg (which holds the positional arguments last
  // first, after the named ones), or -1 when the caller gave none.
  from.assign(m.paramCount, -1);
  const UINT positional = given - params.cNamedArgs;
  // With three arguments, one of them named, positional is 2: from[0] becomes 2 and from[1]
  // becomes 1, while rgvarg[0] is left for the named one.
  for (UINT p = 0; p < positional; ++p) from[p] = static_cast<int>(given - 1 - p);
  for (UINT n = 0; n < params.cNamedArgs; ++n) {
    DISPID k = params.rgdispidNamedArgs[n];
    // The last test rejects a parameter given twice, by position and by name or by two equal
    // names.
    if (k < 0 || static_cast<std::size_t>(k) >= m.paramCount || from[k] >= 0) {
      if (argError) *argError = n;
      return DISP_E_PARAMNOTFOUND;
    }
    from[k] = static_cast<int>(n);
  }

  args.assign(m.paramCount, Value{});
  for (std::size_t k = 0; k < m.paramCount; ++k) {
    const ParamInfo& p = m.params[k];
    if (from[k] < 0 || IsMissing(params.rgvarg[from[k]])) {
      if (!IsOptional(p.mode)) {
        // Where the caller gave no argument at all, there is no rgvarg index to report, so
        // argError stays untouched.
        if (argError && from[k] >= 0) *argError = static_cast<UINT>(from[k]);
        return DISP_E_PARAMNOTOPTIONAL;
      }
      args[k] = DefaultValue(p);
      continue;
    }
    HRESULT hr = FromVariant(params.rgvarg[from[k]], p.type, args[k]);
    if (FAILED(hr)) {
      if (argError) *argError = static_cast<UINT>(from[k]);
      return hr == DISP_E_OVERFLOW || hr == E_OUTOFMEMORY ? hr : DISP_E_TYPEMISMATCH;
    }
  }
  return S_OK;
}

HRESULT ReadEventArguments(const EventInfo& e, const DISPPARAMS& params, std::vector<Value>& out) {
  // Events have no optional parameters here: the count must match the table exactly.
  if (params.cArgs != e.paramCount || (e.paramCount > 0 && !params.rgvarg))
    return DISP_E_BADPARAMCOUNT;
  out.assign(e.paramCount, Value{});
  for (std::size_t i = 0; i < e.paramCount; ++i) {
    // Arguments arrive last first: with three parameters, out[0] is read from rgvarg[2].
    HRESULT hr = FromVariant(params.rgvarg[e.paramCount - 1 - i], e.params[i].type, out[i]);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT EventSink::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT EventSink::GetTypeInfo(UINT, LCID, ITypeInfo** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}

HRESULT EventSink::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
  return E_NOTIMPL;
}

HRESULT EventSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                          UINT*) {
  const EventInfo* e = FindEvent(static_cast<int>(id));
  if (!e || !params) return DISP_E_MEMBERNOTFOUND;
  // Exceptions, including those from the callback, become HRESULTs here because they must not
  // cross a COM call.
  try {
    std::vector<Value> values;
    HRESULT hr = ReadEventArguments(*e, *params, values);
    if (FAILED(hr)) return hr;
    onEvent_(*e, values);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace trax::com
