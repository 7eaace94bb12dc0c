// _prtraxium: the controls of a Python process on a thread of their own.
//
// A Hub owns one io_context and the thread that runs it; every control of the hub lives on that
// thread. Python's thread posts each call to it (asio::post, which is thread-safe) after turning
// the arguments into the control's values; the control thread makes the call with the async API
// and, when it completes, or when the control raises an event, puts what Python needs, as plain
// C++ data, into the hub's outbox and writes the hub's eventfd. The asyncio loop watches that
// descriptor and takes the outbox on its own thread, where the data become Python objects. So
// the control thread never runs Python code nor takes the GIL (a Python thread that holds it
// cannot hold the terminals up), and Python's thread never touches a control.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "control/answers.h"
#include "control/async.h"
#include "control/defaults.h"
#include "control/errors.h"
#include "control/surface.h"
#include "control/traxiumctl.h"

namespace py = pybind11;

namespace {

using trax::Completion;
using trax::MethodId;
using trax::ParamType;
using trax::Value;

// What the control thread hands Python.
struct Started {
  std::uint64_t terminal;
  std::string error;  // empty: the control was made
};
struct Done {
  std::uint64_t terminal;
  std::uint64_t call;
  MethodId method;
  std::error_code error;
  std::string detail;  // the control's LastResultDetail for a failed call
  const trax::EventInfo* answeredBy = nullptr;
  Completion::Event answer;  // the frame that answered (its fields)
  Completion::Event other;   // errc::other_kind: the frame that retired the call
  std::optional<trax::answers::LogEntry> entry;
  Value result;              // a method whose result is a text
  std::string surfaceError;  // the call could not be made as given
};
struct Raised {
  std::uint64_t terminal;
  const trax::EventInfo* event;
  std::vector<Value> params;
};
struct Closed {
  std::uint64_t terminal;
};
struct Lost {
  std::uint64_t terminal;
  std::uint64_t count;
};
using Outcome = std::variant<Started, Done, Raised, Closed, Lost>;

// Events waiting for Python, at most, across the hub's terminals: past that, while Python's
// loop does not take them, new events are counted as lost instead of kept.
constexpr std::size_t kMostWaitingEvents = 65536;

// The error and the answer of a completion of method M, as the typed API gives them.
template <MethodId M>
void Typed(const Completion& c, Done& d) {
  auto [error, answer] = trax::TypedResult<M>(c);
  d.error = error;
  if constexpr (std::is_base_of_v<trax::answers::Base, trax::AnswerOf<M>>) {
    d.answeredBy = answer.answeredBy;
    d.other = answer.other;
  }
  if constexpr (std::is_same_v<trax::AnswerOf<M>, trax::answers::LogEntry>)
    d.entry = std::move(answer);
  else if (d.answeredBy && !c.events.empty())
    d.answer = c.events.front();
}

void TypedOf(MethodId id, const Completion& c, Done& d) {
  switch (id) {
#define TRAX_M(Name, Result, G, params) \
  case MethodId::Name:                  \
    Typed<MethodId::Name>(c, d);        \
    break;
    TRAX_METHOD_LIST(TRAX_M)
#undef TRAX_M
  }
}

class Hub {
 public:
  Hub() : work_(asio::make_work_guard(io_)) {
    fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("eventfd failed");
    std::promise<long> id;
    auto ready = id.get_future();
    thread_ = std::thread([this, &id] {
      id.set_value(static_cast<long>(::syscall(SYS_gettid)));
      Run();
    });
    threadId_ = ready.get();
  }
  ~Hub() {
    Close();
    if (fd_ >= 0) ::close(fd_);
  }
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  int fd() const { return fd_; }
  long threadId() const { return threadId_; }

  // Ends every control of the hub, lets their completions run and stops the thread. The control
  // thread never waits for Python, so this returns once what is queued there has run.
  void Close() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      // Taken out first: ending a control runs a turn of the loop, in which other handlers
      // of the hub may look for terminals.
      auto all = std::move(terminals_);
      terminals_.clear();
      for (auto& [id, t] : all) {
        t->ctl->SetEventSink(nullptr);
        t->ctl.reset();
      }
    });
    work_.reset();
    thread_.join();
  }

  // ---- Python's thread: posts to the control thread ----
  void Create(std::uint64_t terminal, trax::ControlOptions options) {
    Post([this, terminal, options = std::move(options)]() mutable {
      Started s{terminal, {}};
      try {
        auto t = std::make_unique<Terminal>();
        t->ctl = std::make_unique<trax::TRAXIUMctl>(io_, std::move(options));
        t->sink = std::make_unique<trax::EventAdapter>(
            [this, terminal](const trax::EventInfo& e, std::vector<Value>& params) {
              Push(Raised{terminal, &e, params}, true);
            });
        t->ctl->SetEventSink(t->sink.get());
        terminals_[terminal] = std::move(t);
      } catch (const std::exception& e) {
        s.error = e.what();
        if (s.error.empty()) s.error = "the control could not be made";
      }
      Push(std::move(s));
    });
  }

  void Call(std::uint64_t terminal, std::uint64_t call, MethodId method, std::vector<Value> args) {
    Post([this, terminal, call, method, args = std::move(args)]() mutable {
      StartCall(terminal, call, method, std::move(args));
    });
  }

  void Cancel(std::uint64_t terminal, std::uint64_t call) {
    Post([this, terminal, call] {
      auto t = terminals_.find(terminal);
      if (t == terminals_.end()) return;
      auto c = t->second->calls.find(call);
      if (c == t->second->calls.end()) return;
      std::shared_ptr<asio::cancellation_signal> signal = c->second;
      signal->emit(asio::cancellation_type::total);
    });
  }

  // Closes the link and ends the control: its waiting calls complete as dropped, no event
  // follows, and Closed comes after all of them.
  void Destroy(std::uint64_t terminal) {
    Post([this, terminal] {
      auto t = terminals_.find(terminal);
      if (t != terminals_.end()) {
        std::unique_ptr<Terminal> gone = std::move(t->second);
        terminals_.erase(t);
        gone->ctl->SetEventSink(nullptr);
        gone->ctl.reset();  // the drops of its waiting calls are posted: they run before Closed
      }
      asio::post(io_, [this, terminal] { Push(Closed{terminal}); });
    });
  }

  // ---- Python's thread: takes what the control thread has put out ----
  std::vector<Outcome> Take() {
    std::uint64_t counter = 0;
    while (::read(fd_, &counter, sizeof counter) > 0) {
    }
    std::vector<Outcome> out;
    std::lock_guard lock(mutex_);
    out.swap(outbox_);
    for (auto& [terminal, count] : lost_) out.emplace_back(Lost{terminal, count});
    lost_.clear();
    waitingEvents_ = 0;
    return out;
  }

 private:
  struct Terminal {
    // The sink outlives the control, which is destroyed first.
    std::unique_ptr<trax::EventAdapter> sink;
    std::unique_ptr<trax::TRAXIUMctl> ctl;
    std::unordered_map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> calls;
    std::unordered_map<std::uint64_t, std::string> details;  // by call, until it completes
  };

  void Run() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A handler of the hub lets nothing escape; should one do, the others still run.
      }
    }
  }

  template <class F>
  void Post(F&& f) {
    asio::post(io_, std::forward<F>(f));
  }

  void Push(Outcome o, bool event = false) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (event && waitingEvents_ >= kMostWaitingEvents) {
        ++lost_[std::get<Raised>(o).terminal];
        return;
      }
      if (event) ++waitingEvents_;
      wake = outbox_.empty();
      outbox_.push_back(std::move(o));
    }
    if (wake) {
      const std::uint64_t one = 1;
      // The counter cannot overflow here (Take reads it down); EAGAIN would only mean that it
      // is already set.
      [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    }
  }

  void StartCall(std::uint64_t terminal, std::uint64_t call, MethodId method,
                 std::vector<Value> args) {
    Done d{terminal, call, method, {}, {}, {}, {}, {}, {}, {}, {}};
    auto t = terminals_.find(terminal);
    if (t == terminals_.end()) {
      d.error = trax::make_error_code(trax::errc::dropped);
      Push(std::move(d));
      return;
    }
    Terminal& term = *t->second;
    trax::TRAXIUMctl& ctl = *term.ctl;
    const trax::MethodInfo& m = trax::MethodTable()[static_cast<std::size_t>(method)];
    try {
      if (m.result == trax::ResultType::Text) {
        // It sends nothing and returns its text at once.
        d.result = trax::Invoke(ctl, m.name, args);
        Push(std::move(d));
        return;
      }
      auto signal = std::make_shared<asio::cancellation_signal>();
      term.calls[call] = signal;
      auto done = [this, terminal, call, method, signal](Completion c) {
        Finish(terminal, call, method, std::move(c));
      };
      trax::AsyncInvoke(ctl, std::string(m.name), std::move(args),
                        asio::bind_cancellation_slot(signal->slot(), std::move(done)));
      // The control's send runs a turn of the loop, in which whatever was posted runs: this
      // terminal's close among them, or the call's own completion. So the terminal is looked
      // up again, and the detail kept only for a call that still waits. A call that was
      // refused at once says why now; one that succeeds clears the detail.
      if (Terminal* now = Live(terminal); now && now->calls.count(call))
        now->details[call] = now->ctl->LastResultDetail();
    } catch (const trax::SurfaceError& e) {
      if (Terminal* now = Live(terminal)) now->calls.erase(call);
      d.surfaceError = e.what();
      Push(std::move(d));
    } catch (const std::exception& e) {
      if (Terminal* now = Live(terminal)) now->calls.erase(call);
      d.error = trax::make_error_code(trax::errc::run_time_error);
      d.detail = e.what();
      Push(std::move(d));
    }
  }

  // The terminal of that number while its control lives (not while it is being ended).
  Terminal* Live(std::uint64_t terminal) {
    auto t = terminals_.find(terminal);
    return t == terminals_.end() || !t->second->ctl ? nullptr : t->second.get();
  }

  void Finish(std::uint64_t terminal, std::uint64_t call, MethodId method, Completion c) {
    Done d{terminal, call, method, {}, {}, {}, {}, {}, {}, {}, {}};
    try {
      TypedOf(method, c, d);
      if (c.ending == Completion::Ending::Cancelled)
        d.error = std::error_code(asio::error::operation_aborted);
      auto t = terminals_.find(terminal);
      if (t != terminals_.end()) {
        Terminal& term = *t->second;
        term.calls.erase(call);
        auto detail = term.details.find(call);
        if (detail != term.details.end()) {
          d.detail = std::move(detail->second);
          term.details.erase(detail);
        }
        // An open that failed later says why when it ends.
        if (d.detail.empty() && c.ending == Completion::Ending::Refused && term.ctl)
          d.detail = term.ctl->LastResultDetail();
      }
    } catch (...) {
      d.error = std::make_error_code(std::errc::not_enough_memory);
    }
    Push(std::move(d));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  long threadId_ = 0;
  int fd_ = -1;
  // On the control thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Terminal>> terminals_;
  // Shared between the threads, under mutex_.
  std::mutex mutex_;
  std::vector<Outcome> outbox_;
  std::unordered_map<std::uint64_t, std::uint64_t> lost_;
  std::size_t waitingEvents_ = 0;
};

// ------------------------------------------------------------------ Python's side

// A control's value as Python sees it: numbers as int, String(bytes) one character a byte,
// Byte() as bytes.
py::object ToPy(const Value& v, ParamType t) {
  return std::visit(
      [t](const auto& x) -> py::object {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return py::none();
        } else if constexpr (std::is_same_v<X, trax::Boolean>) {
          return py::bool_(x);
        } else if constexpr (std::is_integral_v<X>) {
          return py::int_(x);
        } else if constexpr (std::is_same_v<X, trax::String>) {
          PyObject* s =
              t == ParamType::Bytes
                  ? PyUnicode_DecodeLatin1(x.data(), static_cast<Py_ssize_t>(x.size()), nullptr)
                  : PyUnicode_DecodeUTF8(x.data(), static_cast<Py_ssize_t>(x.size()), "replace");
          if (!s) throw py::error_already_set();
          return py::reinterpret_steal<py::object>(s);
        } else {
          return py::bytes(reinterpret_cast<const char*>(x.data()), x.size());
        }
      },
      v);
}

py::list ParamsToPy(const trax::EventInfo& e, const std::vector<Value>& args) {
  py::list out;
  for (std::size_t i = 0; i < args.size(); ++i)
    out.append(ToPy(args[i], i < e.paramCount ? e.params[i].type : ParamType::Text));
  return out;
}

// The error of an argument that cannot be taken, in the words of calling by name.
[[noreturn]] void Refuse(const trax::MethodInfo& m, std::size_t i, std::string_view given) {
  if (i >= m.paramCount)
    throw trax::SurfaceError(std::string(m.name) + ": takes at most " +
                             std::to_string(m.paramCount) + " arguments");
  throw trax::SurfaceError(trax::ArgumentError(m, i, given));
}

[[noreturn]] void Refuse(const trax::MethodInfo& m, std::size_t i, py::handle o) {
  std::string given = "a " + std::string(py::str(py::type::handle_of(o).attr("__name__")));
  if (PyLong_Check(o.ptr())) given = "an int " + std::string(py::str(o));
  Refuse(m, i, given);
}

// A Python argument as the control's value for parameter i of m; PrepareArguments coerces it
// further as calling by name does.
Value FromPy(const trax::MethodInfo& m, std::size_t i, py::handle o) {
  const ParamType t = i < m.paramCount ? m.params[i].type : ParamType::Text;
  if (o.is_none()) return std::monostate{};
  if (PyBool_Check(o.ptr())) return trax::Boolean{o.ptr() == Py_True};
  if (PyLong_Check(o.ptr())) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (overflow || n < std::numeric_limits<trax::Long>::min() ||
        n > std::numeric_limits<trax::Long>::max())
      Refuse(m, i, o);
    return static_cast<trax::Long>(n);
  }
  if (PyUnicode_Check(o.ptr())) {
    if (t == ParamType::Bytes) {
      // One character a byte: U+0000 to U+00FF.
      PyObject* b = PyUnicode_AsLatin1String(o.ptr());
      if (!b) {
        PyErr_Clear();
        Refuse(m, i, "a str with a character beyond U+00FF");
      }
      auto bytes = py::reinterpret_steal<py::bytes>(b);
      return trax::String(bytes);
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o.ptr(), &size);
    if (!utf8) {
      PyErr_Clear();
      Refuse(m, i, "a str that is not valid Unicode");
    }
    return trax::String(utf8, static_cast<std::size_t>(size));
  }
  if (PyBytes_Check(o.ptr()) || PyByteArray_Check(o.ptr())) {
    const bool isBytes = PyBytes_Check(o.ptr());
    const char* data = isBytes ? PyBytes_AS_STRING(o.ptr()) : PyByteArray_AS_STRING(o.ptr());
    const auto size = static_cast<std::size_t>(isBytes ? PyBytes_GET_SIZE(o.ptr())
                                                       : PyByteArray_GET_SIZE(o.ptr()));
    const std::string bytes(data, size);
    if (t == ParamType::ByteArray) return trax::ByteArray(bytes.begin(), bytes.end());
    return trax::String(bytes);
  }
  if (t == ParamType::ByteArray && (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()))) {
    trax::ByteArray out;
    for (py::handle item : o) {
      if (!PyLong_Check(item.ptr()) || PyBool_Check(item.ptr())) Refuse(m, i, o);
      int overflow = 0;
      const long long n = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
      if (overflow || n < 0 || n > 255) Refuse(m, i, "a sequence with an element outside 0..255");
      out.push_back(static_cast<trax::Byte>(n));
    }
    return out;
  }
  Refuse(m, i, o);
}

py::object OutcomeToPy(Outcome& o) {
  return std::visit(
      [](auto& x) -> py::object {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Started>) {
          return py::make_tuple("started", x.terminal,
                                x.error.empty() ? py::object(py::none()) : py::str(x.error));
        } else if constexpr (std::is_same_v<X, Raised>) {
          return py::make_tuple("event", x.terminal, std::string(x.event->name),
                                ParamsToPy(*x.event, x.params));
        } else if constexpr (std::is_same_v<X, Closed>) {
          return py::make_tuple("closed", x.terminal);
        } else if constexpr (std::is_same_v<X, Lost>) {
          return py::make_tuple("lost", x.terminal, x.count);
        } else {
          // ("done", terminal, call, kind, code, text, detail, answered_by, fields, other,
          //  result, argument_error)
          std::string kind = "ok", text;
          int code = 0;
          if (x.error == std::error_code(asio::error::operation_aborted)) {
            kind = "cancelled";
          } else if (x.error.category() == trax::error_category()) {
            kind = "trax";
            code = x.error.value();
            text = code < 256
                       ? std::string(trax::ResultText(x.method, static_cast<trax::Byte>(code)))
                       : x.error.message();
          } else if (x.error) {
            kind = "system";
            code = x.error.value();
            text = x.error.message();
          }
          py::object fields = py::none();
          if (x.entry) {
            const trax::answers::LogEntry& e = *x.entry;
            py::dict f;
            f["exists"] = e.exists;
            f["result"] = e.result;
            f["number"] = e.number;
            f["functionKey"] = e.functionKey;
            f["logId"] = py::bytes(reinterpret_cast<const char*>(e.logId.data()), e.logId.size());
            f["operation"] = e.operation;
            f["operationResult1"] = e.operationResult1;
            f["operationResult2"] = e.operationResult2;
            f["timeInfo"] = e.timeInfo;
            f["time"] = e.time ? py::object(py::int_(e.time->time_since_epoch().count()))
                               : py::object(py::none());
            f["fingerprintId"] = e.fingerprintId;
            fields = std::move(f);
          } else if (x.answer.event) {
            py::dict f;
            const trax::EventInfo& ev = *x.answer.event;
            for (std::size_t i = 0; i < ev.paramCount && i < x.answer.args.size(); ++i)
              f[py::str(std::string(ev.params[i].name))] =
                  ToPy(x.answer.args[i], ev.params[i].type);
            fields = std::move(f);
          }
          py::object other = py::none();
          if (x.other.event)
            other = py::make_tuple(std::string(x.other.event->name),
                                   ParamsToPy(*x.other.event, x.other.args));
          py::object result = ToPy(x.result, ParamType::Text);
          return py::make_tuple(
              "done", x.terminal, x.call, kind, code, text, x.detail,
              x.answeredBy ? py::object(py::str(std::string(x.answeredBy->name))) : py::none(),
              fields, other, result,
              x.surfaceError.empty() ? py::object(py::none()) : py::str(x.surfaceError));
        }
      },
      o);
}

}  // namespace

PYBIND11_MODULE(_prtraxium, m) {
  m.doc() = "The controls of a Python process on a thread of their own (see prtraxium).";
  static py::exception<trax::SurfaceError> argumentError(m, "ArgumentError", PyExc_ValueError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const trax::SurfaceError& e) {
      argumentError(e.what());
    }
  });

  py::class_<Hub>(m, "Hub")
      .def(py::init<>())
      .def_property_readonly("fd", &Hub::fd)
      .def_property_readonly("thread_id", &Hub::threadId)
      .def(
          "create",
          [](Hub& h, std::uint64_t terminal, std::optional<std::string> codePage,
             std::optional<std::string> serialDevice, bool udpAnySender, py::object keepAlive) {
            trax::ControlOptions o;
            if (codePage) o.codePage = *codePage;
            if (serialDevice) o.serialDevices[1] = *serialDevice;
            o.udpAnySender = udpAnySender;
            // None: the control's default probes; False: none; (idle, interval, probes).
            if (keepAlive.ptr() == Py_False) {
              o.tcpKeepAlive.enabled = false;
            } else if (!keepAlive.is_none()) {
              auto [idle, interval, probes] = keepAlive.cast<std::tuple<int, int, int>>();
              o.tcpKeepAlive = {true, idle, interval, probes};
            }
            h.Create(terminal, std::move(o));
          },
          py::arg("terminal"), py::arg("code_page"), py::arg("serial_device"),
          py::arg("udp_any_sender"), py::arg("keepalive"))
      .def("call",
           [](Hub& h, std::uint64_t terminal, std::uint64_t call, std::size_t method,
              py::sequence args) {
             if (method >= trax::kMethodCount) throw py::index_error("no such method");
             const trax::MethodInfo& info = trax::MethodTable()[method];
             std::vector<Value> values;
             for (std::size_t i = 0; i < args.size(); ++i)
               values.push_back(FromPy(info, i, args[i]));
             // The method table's own checks and coercion, on the values alone (no control is
             // touched here): a call that cannot be made is refused at once.
             trax::PrepareArguments(info, values);
             h.Call(terminal, call, static_cast<MethodId>(method), std::move(values));
           })
      .def("cancel", &Hub::Cancel)
      .def("destroy", &Hub::Destroy)
      .def("take",
           [](Hub& h) {
             std::vector<Outcome> out = h.Take();
             py::list items;
             for (Outcome& o : out) items.append(OutcomeToPy(o));
             return items;
           })
      .def("close", &Hub::Close, py::call_guard<py::gil_scoped_release>());

  m.def("result_text", [](std::size_t method, int code) {
    if (method >= trax::kMethodCount || code < 0 || code > 255)
      throw py::value_error("no such method or ResultCode");
    return std::string(
        trax::ResultText(static_cast<MethodId>(method), static_cast<trax::Byte>(code)));
  });
  m.attr("TIMED_OUT") = static_cast<int>(trax::errc::timed_out);
  m.attr("DROPPED") = static_cast<int>(trax::errc::dropped);
  m.attr("OTHER_KIND") = static_cast<int>(trax::errc::other_kind);
  m.attr("INCOMPLETE") = static_cast<int>(trax::errc::incomplete);
  m.attr("REFUSED_BY_TERMINAL") = static_cast<int>(trax::errc::refused_by_terminal);
  m.attr("DEFAULT_TCP_PORT") = static_cast<int>(trax::kDefaultTcpRemotePort);
  m.attr("DEFAULT_UDP_PORT") = static_cast<int>(trax::kDefaultUdpRemotePort);
  m.attr("DEFAULT_UDP_LOCAL_PORT") = static_cast<int>(trax::kDefaultUdpLocalPort);
  m.attr("DEFAULT_SERIAL_SETTINGS") = std::string(trax::kDefaultSerialSettings);
}
