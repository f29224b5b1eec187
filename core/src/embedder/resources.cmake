# The built-in static embedding model, compiled into the library, and the
# map of its cosine onto the scale the upkeep's bounds are written on
# (not one of the model's files: the fingerprint covers the first four).
set(resources_embedder
  "builtin_model_safetensors=data/builtin_model/model.safetensors"
  "builtin_tokenizer_json=data/builtin_model/tokenizer.json"
  "builtin_config_json=data/builtin_model/config.json"
  "builtin_modules_json=data/builtin_model/modules.json"
  "builtin_similarity_scale_json=data/builtin_model/similarity_scale.json")
