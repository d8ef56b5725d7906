praxo_module(briefing FOLDER core LOADS blurb)
