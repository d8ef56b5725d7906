praxo_module(poster FOLDER comments LOADS composer display fingerprint hostlink models pinpoint
                 recap roster switchboard)
