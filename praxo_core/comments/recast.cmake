praxo_module(recast FOLDER comments)
