/*
 * Turns a text into one vector of fixed length by averaging rows of a matrix, one row per token
 * id. Each public way of loading ends in the private load(), which checks the three inputs against
 * each other and fixes the character limit; nothing changes the model afterwards. Encoding goes
 * through token_ids() to choose the rows, then sums, averages and, if configured, normalises them.
 * The summing does no bounds check: it relies on the check at load time that the matrix has as
 * many rows as the tokenizer has ids.
 */
#include "embedder/static_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/strings.h"
#include "base/unicode.h"
#include "embedder/json_text.h"
#include "embedder/safetensors.h"

namespace vexlordb {

namespace {

// The median character length of the tokens: the element at index n/2 of
// the ascending lengths; 1 for an empty vocabulary.
size_t median_token_chars(const std::vector<std::string>& vocab) {
  // Without this, `mid` would be the end iterator and reading it undefined.
  if (vocab.empty()) return 1;
  std::vector<size_t> lengths;
  lengths.reserve(vocab.size());
  for (const std::string& t : vocab) lengths.push_back(utf8_char_count(t));
  // For an even count this is the upper of the two middle elements: lengths 2, 4, 6, 9 give index
  // 2, so 6.
  auto mid = lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() / 2);
  // Puts only the element at `mid` in its sorted place, which is cheaper than sorting the whole
  // vocabulary.
  std::nth_element(lengths.begin(), mid, lengths.end());
  return *mid;
}

// The longest prefix of `text` with at most `max_chars` characters. An
// ill-formed UTF-8 sequence counts as one character, as when decoding.
std::string_view first_chars(std::string_view text, size_t max_chars) {
  // A character takes at least one byte, so a text with no more bytes than `max_chars` fits
  // without being decoded.
  if (text.size() <= max_chars) return text;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // ICU's UTF-8 macros index with int32_t, so the scan covers at most INT32_MAX bytes.
  const int32_t n = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  int32_t i = 0;
  for (size_t count = 0; i < n && count < max_chars; ++count) {
    UChar32 c;
    // Moves `i` past one whole character, so the cut below never splits a well-formed sequence.
    U8_NEXT(s, i, n, c);
    (void)c;
  }
  return text.substr(0, static_cast<size_t>(i));
}

// Size limits of the model files read from a directory. The largest
// static models have vocabularies of about half a million tokens; these
// leave ample room above them.
constexpr uint64_t kMaxTokenizerBytes = uint64_t{256} << 20;
constexpr uint64_t kMaxConfigBytes = uint64_t{1} << 20;
// The shifts count in MiB (20) and GiB (30). The 64-bit operand matters here: 4 << 30 does not fit
// a 32-bit int.
constexpr uint64_t kMaxSafetensorsBytes = uint64_t{4} << 30;

// The whole content of the regular file `dir`/`name`, refused above
// `limit` bytes.
std::string read_model_file(const std::string& dir, std::string_view name, uint64_t limit) {
  const std::string path = str_cat(dir, "/", name);
  // Builds the exception but leaves the throwing to the caller. The argument is evaluated first,
  // so errno is read before the message is put together.
  auto fail = [&](std::string_view reason) -> std::runtime_error {
    return std::runtime_error(str_cat(path, ": ", reason));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fail(std::strerror(errno));
  // Closes the descriptor on every way out, the throws below included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // Asks about the open descriptor, not the path, so the type and size belong to the very file
  // that is read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) throw fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw fail("not a regular file");
  // Must come before the buffer is allocated, since the size decides how much memory is taken.
  if (static_cast<uint64_t>(st.st_size) > limit) {
    throw fail(str_cat("larger than the limit of ", limit, " bytes"));
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  // read() may deliver less than asked for or be interrupted by a signal, so it is repeated until
  // the size found by fstat() is reached.
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail(std::strerror(errno));
    if (n == 0) throw fail("the file shrank while it was read");
    done += static_cast<size_t>(n);
  }
  return bytes;
}

// An explicit null counts as absent. Any other non-boolean, such as the string "true", is an error
// instead of being silently read as false.
bool read_normalize(std::string_view config_json) {
  const nlohmann::json config = parse_json(config_json, "config");
  if (!config.is_object()) throw std::runtime_error("config: not a JSON object");
  auto it = config.find("normalize");
  if (it == config.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw std::runtime_error("config: \"normalize\" is not a boolean");
  return it->get<bool>();
}

}  // namespace

std::unique_ptr<StaticModel> StaticModel::load(std::string_view tokenizer_json,
                                               std::string_view safetensors,
                                               std::string_view config_json) {
  return load(tokenizer_json, safetensors, config_json, /*in_place=*/false);
}

std::unique_ptr<StaticModel> StaticModel::load_in_place(std::string_view tokenizer_json,
                                                        std::string_view safetensors,
                                                        std::string_view config_json) {
  return load(tokenizer_json, safetensors, config_json, /*in_place=*/true);
}

std::unique_ptr<StaticModel> StaticModel::load(std::string_view tokenizer_json,
                                               std::string_view safetensors,
                                               std::string_view config_json, bool in_place) {
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<StaticModel> model(new StaticModel());
  model->normalize_ = read_normalize(config_json);
  model->tokenizer_ = bert::Tokenizer::from_json(tokenizer_json);

  const auto tensors = parse_safetensors(safetensors);
  auto it = tensors.find("embeddings");
  if (it == tensors.end()) throw std::runtime_error("safetensors: no tensor \"embeddings\"");
  const TensorView& emb = it->second;
  // The order of the tests matters: shape[1] may be read only once the rank is known to be 2.
  if (emb.dtype != "F32" || emb.shape.size() != 2 || emb.shape[1] == 0) {
    throw std::runtime_error(
        str_cat("safetensors: \"embeddings\" must be a 2-D F32 tensor, not ", emb.dtype, " of rank ",
                emb.shape.size()));
  }
  // encode() indexes rows by id without a check, so this equality keeps it inside the matrix.
  // vocab_size() also covers added tokens: with 20 vocabulary entries and an added token of id 30,
  // 31 rows are needed.
  if (emb.shape[0] != model->tokenizer_->vocab_size()) {
    throw std::runtime_error(str_cat("safetensors: \"embeddings\" has ", emb.shape[0],
                                     " rows for a vocabulary of ",
                                     model->tokenizer_->vocab_size(), " tokens"));
  }
  model->dim_ = emb.shape[1];
  // The file's floats are little-endian, like the host's.
  if (in_place && reinterpret_cast<uintptr_t>(emb.data.data()) % alignof(float) == 0) {
    model->rows_ = reinterpret_cast<const float*>(emb.data.data());
  } else {
    // memcpy works from any address, so this branch also serves a matrix that is not aligned for
    // float. `rows_` then points into `owned_rows_`, which must not be resized from here on.
    model->owned_rows_.resize(emb.data.size() / sizeof(float));
    std::memcpy(model->owned_rows_.data(), emb.data.data(), emb.data.size());
    model->rows_ = model->owned_rows_.data();
  }

  // With a median of 4 characters, for example, the limit is 512 * 4 = 2,048 characters.
  model->max_chars_ = kMaxTokens * median_token_chars(model->tokenizer_->model().vocab());
  return model;
}

std::unique_ptr<StaticModel> StaticModel::load_dir(const std::string& dir) {
  const std::string tokenizer = read_model_file(dir, "tokenizer.json", kMaxTokenizerBytes);
  const std::string config = read_model_file(dir, "config.json", kMaxConfigBytes);
  const std::string safetensors = read_model_file(dir, "model.safetensors", kMaxSafetensorsBytes);
  // The three strings die on return, so this has to be the copying load(), not load_in_place().
  return load(tokenizer, safetensors, config);
}

// Cutting the text first bounds the tokenizer's work on very long input. The tokenizer clears
// `ids`, so earlier contents do not matter.
void StaticModel::token_ids(std::string_view text, std::vector<uint32_t>* ids) const {
  tokenizer_->encode(first_chars(text, max_chars_), ids);
  const uint32_t unk = tokenizer_->model().unk_id();
  // Has to precede the cut to kMaxTokens: 512 unknown ids followed by 3 known ones must leave 3
  // ids, not none.
  ids->erase(std::remove(ids->begin(), ids->end(), unk), ids->end());
  if (ids->size() > kMaxTokens) ids->resize(kMaxTokens);
}

void StaticModel::encode(std::string_view text, float* out) const {
  // Keeps its capacity between calls, and each thread has its own, so concurrent calls share
  // nothing they write to.
  thread_local std::vector<uint32_t> ids;
  token_ids(text, &ids);

  const size_t dim = dim_;
  std::fill(out, out + dim, 0.0f);
  for (uint32_t id : ids) {
    const float* row = rows_ + static_cast<size_t>(id) * dim;
    for (size_t j = 0; j < dim; ++j) out[j] += row[j];
  }
  // With no ids the sum is zero, and dividing by a count of 0 would give NaN in every component.
  const float count = ids.empty() ? 1.0f : static_cast<float>(ids.size());
  for (size_t j = 0; j < dim; ++j) out[j] /= count;

  if (normalize_) {
    float squares = 0.0f;
    for (size_t j = 0; j < dim; ++j) squares += out[j] * out[j];
    // The lower bound keeps a zero vector zero instead of NaN. Rows adding up to (6, 8) over two
    // ids have the mean (3, 4) and the norm 5, which gives (0.6, 0.8).
    const float norm = std::max(std::sqrt(squares), 1e-12f);
    for (size_t j = 0; j < dim; ++j) out[j] /= norm;
  }
}

std::vector<float> StaticModel::encode(std::string_view text) const {
  std::vector<float> out(dim_);
  encode(text, out.data());
  return out;
}

// Encodes one text after another on the calling thread; result i belongs to text i.
std::vector<std::vector<float>> StaticModel::encode_batch(std::span<const std::string> texts) const {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(encode(text));
  return out;
}

}  // namespace vexlordb
