praxo_module(snapper FOLDER core)
