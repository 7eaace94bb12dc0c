// The IDispatch plumbing that the component and the hosts' side share (traxctl --com): names
// as automation compares them, the arguments of DISPPARAMS read into the surface's values by
// the table row of the method or event, the strings of an EXCEPINFO, and an event sink.
#pragma once

#include <oaidl.h>
#include <windows.h>

#include <functional>
#include <string_view>
#include <vector>

#include "com/unknown.h"
#include "control/surface.h"

namespace trax::com {

// A name as automation compares it: ASCII letters in either case.
bool SameName(const wchar_t* name, std::string_view tableName);

// Frees the strings that an Invoke may have left in exception, and clears it.
void ClearException(EXCEPINFO& exception);

// The arguments of an Invoke of method m, one value a parameter: positional ones (last first
// in rgvarg, after the named ones), named ones by their DISPIDs (the parameters' places), the
// defaults for those left out. from[k] tells where parameter k came from in rgvarg (-1: left
// out). On failure argError (if given) names the argument at fault, as Invoke reports it.
HRESULT ReadMethodArguments(const MethodInfo& m, const DISPPARAMS& params, std::vector<Value>& args,
                            std::vector<int>& from, UINT* argError);

// The parameters of event e from an Invoke of its DISPID, which gives all of them (by
// reference or by value), last first.
HRESULT ReadEventArguments(const EventInfo& e, const DISPPARAMS& params, std::vector<Value>& out);

// A sink of the control's events: every Invoke with an event's DISPID reaches onEvent with the
// event's row and its parameters. It is reached by IDispatch and by the event interface's IID.
class EventSink final : public Unknown<IDispatch> {
 public:
  using Handler = std::function<void(const EventInfo&, std::vector<Value>&)>;
  EventSink(Handler onEvent, const IID& events) : onEvent_(std::move(onEvent)), events_(events) {}

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** out) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                   EXCEPINFO*, UINT*) override;

 private:
  bool Answers(REFIID riid) const override { return riid == events_; }

  Handler onEvent_;
  IID events_;
};

}  // namespace trax::com
