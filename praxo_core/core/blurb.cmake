praxo_module(blurb FOLDER core LOADS hostlink venues)
