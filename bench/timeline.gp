# Free memory and page cache over time, one panel per contestant, from the
# 10 ms samples that bench_runner took during the last iteration.
# Called by run.sh: gnuplot -e "resultsDir='...'; scenario='...'; output='...'" timeline.gp
set terminal pngcairo size 1200,1150 font "sans,10"
set output output
set datafile separator ","
set key top right
set grid
set xlabel "time since start (ms)"
set ylabel "GiB"
set yrange [0:*]
GiB = 1024.0 * 1024.0 * 1024.0
names = "A B C F S"
titles = "'A: ramsweep' 'B: sync + drop\\_caches' 'C: naive malloc+memset' 'F: floor, huge-page touch' 'S: safe floor, marking behind'"
set multiplot layout 3,2 title sprintf("%s scenario: free memory and page cache, sampled every 10 ms", scenario)
do for [i = 1:words(names)] {
    file = sprintf("%s/timeline-%s-%s.csv", resultsDir, scenario, word(names, i))
    set title word(titles, i)
    # system() drops the output's final newline.
    if (system("test -f '" . file . "' && echo yes") eq "yes") {
        plot file every ::1 using 1:($2 / GiB) with lines lw 2 title "free", \
             file every ::1 using 1:($3 / GiB) with lines lw 2 title "page cache"
    } else {
        plot 0 notitle
    }
}
unset multiplot
