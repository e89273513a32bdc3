# fish completion for voxlet: one word, and nothing after it.
complete -c voxlet -f
set -l first 'test (count (commandline -opc)) -eq 1'
complete -c voxlet -n $first -a toggle -d 'start listening, or stop and type the text'
complete -c voxlet -n $first -a start -d 'start listening'
complete -c voxlet -n $first -a stop -d 'stop listening and type the text'
complete -c voxlet -n $first -a cancel -d 'throw the recording (or the pending text) away'
complete -c voxlet -n $first -a clipboard -d 'listen, then copy the text instead of typing it'
complete -c voxlet -n $first -a paste -d 'type the text that could not be typed'
complete -c voxlet -n $first -a copy -d 'copy the text that could not be typed to the clipboard'
complete -c voxlet -n $first -a retry -d 'send the last dictation whose recognition failed again'
complete -c voxlet -n $first -a status -d "print the daemon's state"
complete -c voxlet -n $first -a capture -d 'listen and print the transcript'
complete -c voxlet -n $first -a watch -d "print the overlay's status as JSON lines"
complete -c voxlet -n $first -a doctor -d 'check the desktop tools, models and microphone'
complete -c voxlet -n $first -a settings -d "open the overlay's settings page"
complete -c voxlet -n $first -a studio -d 'open the Studio in the browser'
complete -c voxlet -n $first -a serve -d 'run the daemon'
complete -c voxlet -n $first -s h -l help -d 'print the help'
complete -c voxlet -n $first -l version -d 'print the version'
