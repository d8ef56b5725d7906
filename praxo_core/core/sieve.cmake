praxo_module(sieve FOLDER core LOADS core_models patchreader)
