// --com: the session drives the component PrTRAXIUMctl.TRAXIUMctl as a Windows host does:
// CoCreateInstance by its ProgID, GetIDsOfNames and Invoke with VARIANTs (by-reference
// parameters as references to VARIANTs of this side, which the component writes back), and
// the events through the component's own event sink (com/dispatch.h) advised on the
// connection point of __TRAXIUMctl.
#include <objbase.h>
#include <ocidl.h>
#include <oleauto.h>
#include <windows.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

#include "com/dispatch.h"
#include "com/ids.h"
#include "com/variants.h"
#include "tools/traxctl/target.h"

namespace traxctl {

namespace {

std::string HexCode(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

void Check(HRESULT hr, const std::string& what) {
  if (FAILED(hr)) throw std::runtime_error(what + " failed (" + HexCode(hr) + ")");
}

class ComTarget final : public Target {
 public:
  explicit ComTarget(EventHandler onEvent) {
    Check(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), "CoInitializeEx");
    initialized_ = true;
    try {
      const std::wstring progId(trax::com::kProgId.begin(), trax::com::kProgId.end());
      CLSID clsid;
      Check(CLSIDFromProgID(progId.c_str(), &clsid),
            "CLSIDFromProgID (is PrTRAXIUMctl.dll registered?)");
      Check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&control_)),
            "CoCreateInstance");
      // The event interface as the control names it.
      IProvideClassInfo2* info = nullptr;
      Check(control_->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&info)),
            "IProvideClassInfo2");
      IID events{};
      HRESULT hr = info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &events);
      info->Release();
      Check(hr, "GetGUID");
      IConnectionPointContainer* container = nullptr;
      Check(control_->QueryInterface(IID_IConnectionPointContainer,
                                     reinterpret_cast<void**>(&container)),
            "IConnectionPointContainer");
      hr = container->FindConnectionPoint(events, &point_);
      container->Release();
      Check(hr, "FindConnectionPoint");
      auto* sink = new trax::com::EventSink(std::move(onEvent), events);
      hr = point_->Advise(sink, &cookie_);
      sink->Release();
      Check(hr, "Advise");
    } catch (...) {
      Release();
      throw;
    }
  }
  ~ComTarget() override { Release(); }

  trax::Value Call(std::string_view method, std::vector<trax::Value>& args) override {
    // The shell and --json have looked the name up and coerced the arguments as trax::Invoke
    // does; the same checks again for any other caller.
    const trax::MethodInfo* m = trax::LookupMethod(method);
    if (!m) throw trax::SurfaceError(trax::UnknownMethodText(method));
    trax::PrepareArguments(*m, args);
    DISPID id = Dispid(*m);

    // Every argument in a VARIANT of this side; by-reference parameters passed as references
    // to them, so that the component writes back into them. rgvarg holds them last first.
    const std::size_t n = args.size();
    std::vector<VARIANT> values(n), refs(n);
    struct Clear {
      std::vector<VARIANT>& v;
      ~Clear() {
        for (VARIANT& x : v) VariantClear(&x);
      }
    } clear{values};
    for (std::size_t i = 0; i < n; ++i) VariantInit(&values[i]);
    for (std::size_t i = 0; i < n; ++i) {
      const trax::ParamInfo& p = m->params[i];
      Check(trax::com::ToVariant(args[i], p.type, values[i]),
            std::string(method) + ": argument " + std::to_string(i + 1));
      VARIANT& r = refs[n - 1 - i];
      VariantInit(&r);
      if (trax::IsByRef(p.mode)) {
        V_VT(&r) = VT_BYREF | VT_VARIANT;
        V_VARIANTREF(&r) = &values[i];
      } else {
        r = values[i];  // a shallow copy: values[i] keeps the storage
      }
    }
    DISPPARAMS params{refs.empty() ? nullptr : refs.data(), nullptr, static_cast<UINT>(n), 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO exception{};
    UINT argError = 0;
    HRESULT hr = control_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                  &result, &exception, &argError);
    trax::com::ClearException(exception);
    if (FAILED(hr)) {
      VariantClear(&result);
      throw std::runtime_error("Invoke " + std::string(method) + " (" + HexCode(hr) + ")");
    }

    // The parameters left out take their defaults, as the component gave them to the method.
    for (std::size_t i = n; i < m->paramCount; ++i)
      args.push_back(trax::DefaultValue(m->params[i]));
    for (std::size_t i = 0; i < n; ++i)
      if (trax::IsByRef(m->params[i].mode))
        Check(trax::com::FromVariant(values[i], m->params[i].type, args[i]),
              std::string(method) + ": argument written back");

    trax::Value out;
    hr = S_OK;
    if (m->result == trax::ResultType::Byte) {
      hr = trax::com::FromVariant(result, trax::ParamType::Byte, out);
      if (SUCCEEDED(hr) && std::get<trax::Byte>(out) != 0) lastDetail_ = ErrorDescription();
    } else if (m->result == trax::ResultType::Text)
      hr = trax::com::FromVariant(result, trax::ParamType::Text, out);
    VariantClear(&result);
    Check(hr, std::string(method) + ": result");
    return out;
  }

  trax::Value CallAndComplete(std::string_view, std::vector<trax::Value>&,
                              trax::CompletionHandler) override {
    // The component's interface is events only: which answer ends a call is not its to say.
    throw trax::SurfaceError("\"await\" is not available through the component (--com)");
  }
  bool TraceFrames(std::function<void(const trax::FrameTrace&)>) override { return false; }

  void ClosePort() override {
    std::vector<trax::Value> none;
    Call("ClosePort", none);
  }

  std::string LastResultDetail() override { return lastDetail_; }

 private:
  // The description of the thread's error information, which the component sets when a method
  // returns a ResultCode other than 0.
  static std::string ErrorDescription() {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info) return "";
    BSTR text = nullptr;
    std::string out;
    if (SUCCEEDED(info->GetDescription(&text)) && text)
      out = trax::com::WideToUtf8(text, SysStringLen(text));
    SysFreeString(text);
    info->Release();
    return out;
  }

  DISPID Dispid(const trax::MethodInfo& m) {
    auto it = ids_.find(m.name);
    if (it != ids_.end()) return it->second;
    std::wstring name(m.name.begin(), m.name.end());
    LPOLESTR names[] = {name.data()};
    DISPID id = DISPID_UNKNOWN;
    Check(control_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id),
          "GetIDsOfNames " + std::string(m.name));
    ids_.emplace(m.name, id);
    return id;
  }

  void Release() {
    if (point_) {
      point_->Unadvise(cookie_);
      point_->Release();
      point_ = nullptr;
    }
    if (control_) {
      control_->Release();
      control_ = nullptr;
    }
    if (initialized_) {
      CoUninitialize();
      initialized_ = false;
    }
  }

  bool initialized_ = false;
  IDispatch* control_ = nullptr;
  IConnectionPoint* point_ = nullptr;
  DWORD cookie_ = 0;
  std::map<std::string_view, DISPID> ids_;
  std::string lastDetail_;
};

}  // namespace

std::unique_ptr<Target> MakeComTarget(EventHandler onEvent) {
  return std::make_unique<ComTarget>(std::move(onEvent));
}

}  // namespace traxctl
