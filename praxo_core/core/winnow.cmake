praxo_module(winnow FOLDER core LOADS switchboard)
