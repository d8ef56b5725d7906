praxo_module(blurb FOLDER core)
