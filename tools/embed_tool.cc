// vexlordb_embed_tool: drives the built-in embedder over JSON lines, for the
// Python tests (comparison with reference tokenizer and model runtime) and
// the throughput benchmark.
//
// Each input line is one JSON object; each gets one output line:
//   {"op":"tokenize","texts":[...]}  -> {"ids":[[...],...]}  tokenizer ids,
//                                       no special tokens, no truncation
//   {"op":"embed","texts":[...]}     -> {"vectors":[[...],...]}  BundledEmbedder
//   {"op":"fingerprint"}             -> {"fingerprint":"blake3:...","name":...}
//   {"op":"bench","texts":[...],"repeat":n}
//                                    -> {"seconds":[...]}  embed_batch time of
//                                       each repeat, one thread
//   {"op":"load","repeat":n}         -> {"seconds":[...]}  time to load the
//                                       model from the built-in bytes
//   {"op":"first_embed","repeat":n}  -> {"seconds":[...]}  first embed of a new
//                                       BundledEmbedder (writes the files when
//                                       they are missing, then loads)
//   {"op":"fetch","name":...,"base":...,"ca_file":...,"sha256":...,"dim":n,
//    "repeat":n}                     -> {"seconds":[...]}  DownloadedEmbedder::fetch
//                                       of the named model from that source
//                                       (the first call downloads and installs
//                                       it when the cache lacks it); the last
//                                       model fetched serves "bench_fetched"
//   {"op":"bench_fetched","texts":[...],"repeat":n}
//                                    -> {"seconds":[...]}  as "bench", with the
//                                       fetched model
// A failure gives {"error":"..."}.

#include <chrono>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "embedder/builtin_model.h"
#include "embedder/bundled_embedder.h"
#include "embedder/downloaded_embedder.h"
#include "embedder/static_model.h"

namespace {

using nlohmann::json;
using vexlordb::BundledEmbedder;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// embed_batch times of `embedder` over `texts`, one per repeat.
json bench(const vexlordb::Embedder& embedder, const std::vector<std::string>& texts, int repeat) {
  embedder.embed("warm up");
  json seconds = json::array();
  for (int i = 0; i < repeat; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto vectors = embedder.embed_batch(texts);
    seconds.push_back(seconds_since(start));
    if (vectors.size() != texts.size()) return {{"error", "lost vectors"}};
  }
  return {{"seconds", seconds}};
}

std::shared_ptr<vexlordb::DownloadedEmbedder> fetched;

json fetch(const json& request) {
  const std::string name = request.at("name").get<std::string>();
  vexlordb::ModelDownloadOverrides source;
  source.release_base = request.at("base").get<std::string>();
  source.ca_file = request.at("ca_file").get<std::string>();
  source.pins[name] = {request.at("sha256").get<std::string>(), request.at("dim").get<size_t>()};
  vexlordb::set_model_download_overrides_for_testing(std::move(source));
  json seconds = json::array();
  const int repeat = request.value("repeat", 1);
  for (int i = 0; i < repeat; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fetched = vexlordb::DownloadedEmbedder::fetch(name);
    seconds.push_back(seconds_since(start));
  }
  return {{"seconds", seconds}};
}

json handle(const json& request, const BundledEmbedder& embedder) {
  const std::string op = request.at("op").get<std::string>();
  if (op == "fetch") return fetch(request);
  if (op == "fingerprint") {
    return {{"fingerprint", *embedder.fingerprint()}, {"name", *embedder.name()}};
  }
  if (op == "load") {
    json seconds = json::array();
    const int repeat = request.value("repeat", 1);
    for (int i = 0; i < repeat; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto model = vexlordb::load_builtin_model();
      seconds.push_back(seconds_since(start));
    }
    return {{"seconds", seconds}};
  }
  if (op == "first_embed") {
    json seconds = json::array();
    const int repeat = request.value("repeat", 1);
    for (int i = 0; i < repeat; ++i) {
      const auto start = std::chrono::steady_clock::now();
      BundledEmbedder().embed("x");
      seconds.push_back(seconds_since(start));
    }
    return {{"seconds", seconds}};
  }
  const std::vector<std::string> texts = request.at("texts").get<std::vector<std::string>>();
  if (op == "embed") {
    return {{"vectors", embedder.embed_batch(texts)}};
  }
  if (op == "bench") return bench(embedder, texts, request.value("repeat", 1));
  if (op == "bench_fetched") {
    if (!fetched) return {{"error", "no model fetched"}};
    return bench(*fetched, texts, request.value("repeat", 1));
  }
  if (op == "tokenize") {
    // Tokenise through a model loaded from the built-in bytes, the same
    // tokenizer the embedder uses.
    static const auto model = vexlordb::load_builtin_model();
    json out = json::array();
    std::vector<uint32_t> ids;
    for (const std::string& text : texts) {
      model->tokenizer().encode(text, &ids);
      out.push_back(ids);
    }
    return {{"ids", out}};
  }
  return {{"error", "unknown op " + op}};
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  BundledEmbedder embedder;
  std::string line;
  while (std::getline(std::cin, line)) {
    json reply;
    try {
      reply = handle(json::parse(line), embedder);
    } catch (const std::exception& e) {
      reply = {{"error", e.what()}};
    }
    std::cout << reply.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
  }
  return 0;
}
