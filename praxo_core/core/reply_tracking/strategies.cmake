praxo_module(strategies FOLDER core/reply_tracking LOADS switchboard wharf)
