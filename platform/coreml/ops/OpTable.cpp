// The op table: every op kind the runtime ships, by the name programs give it, and the
// kinds a program registers for itself (its tests' fault-injection ops).

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/coreml/detail/Ops.h"
#include "platform/coreml/ops/OpFunctions.h"

namespace platform::coreml::detail {

namespace {

// The operator is a template argument, so each instantiation is a plain function taking only an
// OpContext, the form the table stores. The same holds for binary and alongAxis below.
template <Unary U>
void unary(OpContext& c) {
  unaryOp(c, U);
}

template <Binary B>
void binary(OpContext& c) {
  binaryOp(c, B);
}

template <AlongAxis K>
void alongAxis(OpContext& c) {
  axisOp(c, K);
}

// Built on the first call and never changed afterwards, which is why findOp can read it without a
// lock; C++ makes the initialisation of a local static thread-safe. Being a std::map, it iterates
// in name order.
const std::map<std::string, OpFunction>& opTable() {
  static const std::map<std::string, OpFunction> table = {
      {"identity", identityOp},
      {"reshape", reshapeOp},
      {"transpose", transposeOp},
      {"concat", concatOp},
      {"slice", sliceOp},
      {"pad", padOp},
      {"add", binary<Binary::add>},
      {"sub", binary<Binary::sub>},
      {"mul", binary<Binary::mul>},
      {"div", binary<Binary::div>},
      {"maximum", binary<Binary::max_>},
      {"minimum", binary<Binary::min_>},
      {"pow", binary<Binary::pow_>},
      {"relu", unary<Unary::relu>},
      {"sigmoid", unary<Unary::sigmoid>},
      {"tanh", unary<Unary::tanh_>},
      {"silu", unary<Unary::silu>},
      {"abs", unary<Unary::abs_>},
      {"sqrt", unary<Unary::sqrt_>},
      {"exp", unary<Unary::exp_>},
      {"log", unary<Unary::log_>},
      {"neg", unary<Unary::neg>},
      {"square", unary<Unary::square>},
      {"reciprocal", unary<Unary::reciprocal>},
      {"clip", unary<Unary::clip>},
      {"scale", unary<Unary::scale>},
      {"leaky_relu", unary<Unary::leakyRelu>},
      {"softmax", alongAxis<AlongAxis::softmax>},
      {"reduce_sum", alongAxis<AlongAxis::sum>},
      {"reduce_mean", alongAxis<AlongAxis::mean>},
      {"reduce_max", alongAxis<AlongAxis::max_>},
      {"linear", linearOp},
      {"matmul", matmulOp},
      {"grouped_linear", groupedLinearOp},
      {"conv1d", [](OpContext& c) { convOp(c, false); }},
      {"conv2d", [](OpContext& c) { convOp(c, true); }},
      {"conv_transpose1d", [](OpContext& c) { convTransposeOp(c, false); }},
      {"conv_transpose2d", [](OpContext& c) { convTransposeOp(c, true); }},
      {"stft_magnitude", stftMagnitudeOp},
      {"gru", gruOp},
      {"gru_sequence", gruSequenceOp},
      {"lstm", lstmOp},
      {"layer_norm", layerNormOp},
      {"attention", attentionOp},
      {"write_state", writeStateOp},
  };
  return table;
}

// Op kinds a program added for itself (registerOp), apart from the runtime's own.
struct RegisteredOps {
  // Guards ops, which can grow at any time, unlike the built-in table. Hold it for every lookup
  // and insertion.
  std::mutex mutex;
  std::map<std::string, OpFunction> ops;
};

// A local static is constructed on first use, so a static initialiser in another source file can
// already register an op.
RegisteredOps& registeredOps() {
  static RegisteredOps registered;
  return registered;
}

}  // namespace

// Looks in the built-in table first and takes the lock only when the name is not there. An unknown
// name gives nullptr, which the caller has to check for.
OpFunction findOp(const std::string& type) {
  const auto& table = opTable();
  auto it = table.find(type);
  if (it != table.end()) return it->second;
  RegisteredOps& registered = registeredOps();
  std::lock_guard lock(registered.mutex);
  auto added = registered.ops.find(type);
  return added == registered.ops.end() ? nullptr : added->second;
}

// Refuses an empty name, a null function and any built-in name, so a registered op can never
// shadow one of the runtime's own.
bool registerOp(const std::string& type, OpFunction op) {
  if (type.empty() || !op || opTable().count(type)) return false;
  RegisteredOps& registered = registeredOps();
  std::lock_guard lock(registered.mutex);
  // emplace leaves an existing entry alone, so the first registration wins. Registering a name
  // with f twice returns true both times; a later g under that name returns false and f stays.
  const auto [it, added] = registered.ops.emplace(type, op);
  return added || it->second == op;
}

// Lists the built-in names only, in sorted order; kinds added through registerOp are left out.
std::vector<std::string> allOpTypes() {
  std::vector<std::string> names;
  for (const auto& [name, fn] : opTable()) names.push_back(name);
  return names;
}

}  // namespace platform::coreml::detail
