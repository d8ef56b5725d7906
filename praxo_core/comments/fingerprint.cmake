praxo_module(fingerprint FOLDER comments)
