#include "instance/workers.h"

#include "base/json.h"

namespace zent::instance {

namespace {

bool sameFileName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string FormatRecord(const Published& p) {
  Json doc = {{"pid", p.pid}, {"created", p.created}, {"exe", p.exe}, {"args", p.args}};
  if (!p.card.empty()) doc["card"] = p.card;
  return MarshalJSON(doc) + "\n";
}

Result<Published> ParseRecord(std::string_view bytes) {
  Json doc = Json::parse(bytes, nullptr, false);
  if (!doc.is_object()) return Fail(Error::New("worker record: not a JSON object"));
  Published p;
  auto pid = doc.find("pid");
  auto created = doc.find("created");
  auto exe = doc.find("exe");
  if (pid == doc.end() || !pid->is_number_integer() || pid->get<int64_t>() <= 0 || pid->get<int64_t>() > 0xFFFFFFFFLL) {
    return Fail(Error::New("worker record: no process id"));
  }
  if (created == doc.end() || !created->is_number_unsigned() || created->get<uint64_t>() == 0) {
    return Fail(Error::New("worker record: no creation time"));
  }
  if (exe == doc.end() || !exe->is_string() || exe->get<std::string>().empty()) {
    return Fail(Error::New("worker record: no executable"));
  }
  p.pid = pid->get<int64_t>();
  p.created = created->get<uint64_t>();
  p.exe = exe->get<std::string>();
  if (auto args = doc.find("args"); args != doc.end()) {
    if (!args->is_array()) return Fail(Error::New("worker record: arguments are not a list"));
    for (const auto& a : *args) {
      if (!a.is_string()) return Fail(Error::New("worker record: an argument is not text"));
      p.args.push_back(a.get<std::string>());
    }
  }
  if (auto card = doc.find("card"); card != doc.end() && card->is_string()) p.card = card->get<std::string>();
  return p;
}

Still Judge(const Published& p, const std::optional<Seen>& seen) {
  if (!seen) return Still::Gone;
  if (p.created == 0 || seen->created != p.created) return Still::Reused;
  if (p.exe.empty() || !sameFileName(seen->exe, p.exe)) return Still::Reused;
  return Still::Same;
}

}  // namespace zent::instance
