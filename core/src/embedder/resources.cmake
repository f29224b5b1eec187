# The built-in static embedding model, compiled into the library.
set(resources_embedder
  "builtin_model_safetensors=data/builtin_model/model.safetensors"
  "builtin_tokenizer_json=data/builtin_model/tokenizer.json"
  "builtin_config_json=data/builtin_model/config.json"
  "builtin_modules_json=data/builtin_model/modules.json")
