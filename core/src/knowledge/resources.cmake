# Resources compiled into vexlordb_knowledge (see core/CMakeLists.txt).
set(resources_knowledge "common_words_txt=data/common_words.txt"
    "wordnet_lexicon_bin=data/wordnet/lexicon.bin")
