# d7_sample's command lines (tests/app_r582/system/command_line.cmake).
expect("--help" 0 "--install")
expect("--bogus" 2 "unknown argument --bogus")
expect("" 2 "exactly one of --sim and --card")
expect("--sim,--install" 2 "--install needs --sim and --root")
expect("--sim,--scale, 2" 2 "--scale:  2 is not a number")
