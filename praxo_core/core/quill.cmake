praxo_module(quill FOLDER core)
