#include "chain/abi.h"

#include <algorithm>
#include <type_traits>

#include "base/json.h"
#include "base/text.h"
#include "digest/digest.h"

namespace zent::chain::abi {

namespace {

constexpr size_t kWord = 32;

struct TypeName {
  Type type;
  std::string_view name;
};
constexpr TypeName kTypes[] = {{Type::Address, "address"}, {Type::Bool, "bool"}, {Type::String, "string"}};

std::string_view nameOf(Type t) {
  return std::find_if(std::begin(kTypes), std::end(kTypes), [t](const TypeName& n) { return n.type == t; })->name;
}

// A Value holds its alternatives in the order of Type.
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(Type::Address), Value>, signer::AddressBytes>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(Type::Bool), Value>, bool>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(Type::String), Value>, std::string>);

std::string_view nameOf(const Value& v) { return nameOf(static_cast<Type>(v.index())); }

Result<std::vector<Type>> parseParams(const Json& entry, const char* key, const std::string& fn) {
  std::vector<Type> types;
  if (!entry.contains(key)) return types;
  const Json& params = entry[key];
  if (!params.is_array()) return Fail(Errorf("{} of {} is not an array", key, fn));
  for (const Json& p : params) {
    if (!p.is_object() || !p.contains("type") || !p["type"].is_string()) {
      return Fail(Errorf("a parameter in {} of {} has no type", key, fn));
    }
    auto name = p["type"].get<std::string>();
    auto known = std::find_if(std::begin(kTypes), std::end(kTypes), [&](const TypeName& n) { return n.name == name; });
    if (known == std::end(kTypes)) return Fail(Errorf("type {} in {} of {} is not supported", Quote(name), key, fn));
    types.push_back(known->type);
  }
  return types;
}

Bytes padRight(std::string_view bytes) {
  Bytes out(bytes);
  out.append((kWord - bytes.size() % kWord) % kWord, '\0');
  return out;
}

Bytes staticWord(const Value& v) {
  if (const auto* addr = std::get_if<signer::AddressBytes>(&v)) {
    return Bytes(kWord - addr->size(), '\0') + Bytes(addr->begin(), addr->end());
  }
  return Word(std::get<bool>(v) ? 1 : 0);
}

Result<Value> unpackWord(Type t, std::string_view word) {
  std::string_view high = word.substr(0, t == Type::Address ? kWord - 20 : kWord - 1);
  if (std::any_of(high.begin(), high.end(), [](char c) { return c != 0; })) {
    return Fail(Errorf("abi: improperly encoded {} value", nameOf(t)));
  }
  if (t == Type::Bool) {
    uint8_t last = static_cast<uint8_t>(word.back());
    if (last > 1) return Fail(Error::New("abi: improperly encoded bool value"));
    return Value(last == 1);
  }
  signer::AddressBytes addr;
  std::copy(word.end() - 20, word.end(), addr.begin());
  return Value(addr);
}

}  // namespace

Result<ABI> ABI::Parse(std::string_view text) {
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Fail(Error::New("abi: not JSON"));
  if (!doc.is_array()) return Fail(Error::New("abi: not a JSON array"));
  ABI abi;
  for (const Json& entry : doc) {
    if (!entry.is_object()) return Fail(Error::New("abi: an entry is not an object"));
    // Solidity leaves the type out of functions in old ABI texts.
    if (entry.contains("type") && entry["type"] != "function") continue;
    if (!entry.contains("name") || !entry["name"].is_string() || entry["name"].get<std::string>().empty()) {
      return Fail(Error::New("abi: a function has no name"));
    }
    Function fn{.name = entry["name"].get<std::string>()};
    auto inputs = parseParams(entry, "inputs", fn.name);
    if (!inputs) return Fail(Wrapf(inputs.error(), "abi: {}", inputs.error()));
    auto outputs = parseParams(entry, "outputs", fn.name);
    if (!outputs) return Fail(Wrapf(outputs.error(), "abi: {}", outputs.error()));
    if (std::count(outputs->begin(), outputs->end(), Type::String) > 0) {
      return Fail(Errorf("abi: {} returns a string, which is not supported", fn.name));
    }
    if (abi.Find(fn.name) != nullptr) return Fail(Errorf("abi: {} is declared twice", fn.name));
    fn.inputs = std::move(*inputs);
    fn.outputs = std::move(*outputs);
    fn.signature = fn.name + "(";
    for (size_t i = 0; i < fn.inputs.size(); ++i) {
      fn.signature += (i ? "," : "") + std::string(nameOf(fn.inputs[i]));
    }
    fn.signature += ")";
    auto hash = digest::Keccak256(fn.signature);
    std::copy_n(hash.begin(), fn.selector.size(), fn.selector.begin());
    abi.functions_.push_back(std::move(fn));
  }
  return abi;
}

const Function* ABI::Find(std::string_view name) const {
  auto it = std::find_if(functions_.begin(), functions_.end(), [&](const Function& f) { return f.name == name; });
  return it == functions_.end() ? nullptr : &*it;
}

Result<Bytes> ABI::Pack(std::string_view method, std::span<const Value> args) const {
  const Function* fn = Find(method);
  if (fn == nullptr) return Fail(Errorf("abi: method {} not found", Quote(method)));
  if (args.size() != fn->inputs.size()) {
    return Fail(Errorf("abi: {} takes {} arguments, got {}", fn->name, fn->inputs.size(), args.size()));
  }
  Bytes head(fn->selector.begin(), fn->selector.end());
  Bytes tail;
  for (size_t i = 0; i < args.size(); ++i) {
    Type want = fn->inputs[i];
    if (static_cast<Type>(args[i].index()) != want) {
      return Fail(Errorf("abi: argument {} of {} is {}, want {}", i + 1, fn->name, nameOf(args[i]), nameOf(want)));
    }
    if (want != Type::String) {
      head += staticWord(args[i]);
      continue;
    }
    // A string sits after every head word: its head word is its offset.
    const auto& s = std::get<std::string>(args[i]);
    head += Word(args.size() * kWord + tail.size());
    tail += Word(s.size()) + padRight(s);
  }
  return head + tail;
}

Result<std::vector<Value>> ABI::Unpack(std::string_view method, std::string_view data) const {
  const Function* fn = Find(method);
  if (fn == nullptr) return Fail(Errorf("abi: method {} not found", Quote(method)));
  if (data.empty() && !fn->outputs.empty()) {
    return Fail(Errorf("abi: the call returned no data while {} expects {} values", fn->name, fn->outputs.size()));
  }
  if (data.size() < fn->outputs.size() * kWord) {
    return Fail(Errorf("abi: {} bytes of return data are too short for {} values", data.size(), fn->outputs.size()));
  }
  std::vector<Value> values;
  for (size_t i = 0; i < fn->outputs.size(); ++i) {
    auto v = unpackWord(fn->outputs[i], data.substr(i * kWord, kWord));
    if (!v) return Fail(v.error());
    values.push_back(std::move(*v));
  }
  return values;
}

}  // namespace zent::chain::abi
